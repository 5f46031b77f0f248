#pragma once
// Test support: temporary folders, environment overrides, waiting for a
// condition, and a client of bridge-driver that speaks its line protocol.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::test {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary folder, removed with its contents.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// Sets (or, with nullopt, unsets) a variable for the scope; restores it after.
struct ScopedEnv {
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  std::string name;
  std::optional<std::string> old;
};

// Polls until the condition holds or the (generous) deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int closed_port();

// The text in single quotes for a shell script a test writes.
std::string shell_quoted(std::string_view text);

void write_file(const std::filesystem::path& path, std::string_view text, bool executable = false);
std::string slurp(const std::filesystem::path& path);

// A running bridge-driver. Lines it prints are parsed as they arrive; events
// read while waiting for an answer are kept in `events` in arrival order.
struct Driver {
  // `launcher`: a program and its arguments that start the driver, which
  // is appended as their last argument.
  explicit Driver(const std::vector<std::pair<std::string, std::string>>& env = {},
                  const std::filesystem::path& cwd = {}, const std::vector<std::string>& launcher = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void send_raw(const std::string& line);
  // Sends the call as the page does (see call_line) and returns the page's
  // answer ({"ok":true,"value":…} or {"ok":false,"error":…}), or the whole
  // line when it is no answer.
  nlohmann::json call(const std::string& name, const nlohmann::json& args = nullptr,
                      std::chrono::milliseconds timeout = 20s);
  // The next line of any kind, or nullopt on time-out or end of output.
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout = 20s);
  // The same, exactly as printed (member order and spelling kept).
  std::optional<std::string> next_raw_line(std::chrono::milliseconds timeout = 20s);
  // Waits for the named event (taking it from `events` first); its payload.
  std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 60s);
  // Every event of that name kept so far, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const;
  // Closes the driver's input and returns its exit status (-1 when killed).
  int finish(std::chrono::milliseconds timeout = 20s);

  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string pending;
  std::vector<nlohmann::json> events;  // {"event":…,"payload":…} lines
};

// The driver's line for a call: {"call":TEXT}, TEXT the page's call text,
// the arguments' JSON text ("null" for none), a line break and the name.
std::string call_line(const std::string& name, const nlohmann::json& args = nullptr);
// The same for any call text.
std::string call_text_line(const std::string& text);

// The page's answers: a value, or a rejection with its text.
nlohmann::json resolved(const nlohmann::json& value = nullptr);
nlohmann::json rejected(const std::string& text);

// Makes the test process the reaper of orphaned descendants (a driver that
// ended before a child it started); on destruction ends and reaps every
// child still left. Linux only.
struct OrphanReaper {
  OrphanReaper();
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
};

// The ids of the live or zombie processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace velmora::test
