#pragma once
// The agent home as the application sees it: status, start and stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

struct AgentStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> node_id;
  std::optional<std::string> console_url;
  std::string agent_dir;
};

// The directory .norvik-agent in the user's home, resolved afresh on each call.
std::filesystem::path agent_home();

// Files of the agent home larger than this are not read: they count as unreadable.
constexpr size_t MAX_HOME_FILE_SIZE = size_t{1} << 20;

// A process that started this long after its pid file was written is not the
// one the file names.
constexpr std::chrono::seconds PID_FILE_START_MARGIN{2};

// The two string keys of config.yaml; each absent unless it is a string scalar,
// or when config.yaml (followed through links) is not a regular file of at
// most MAX_HOME_FILE_SIZE bytes.
struct AgentConfig {
  std::optional<std::string> node_id;
  std::optional<std::string> console_url;
};
AgentConfig read_agent_config(const std::filesystem::path& home);

// Whether config.yaml exists in the agent home (symbolic links followed; a
// directory counts). This alone decides "installed".
bool config_exists(const std::filesystem::path& home);

// A pid file's text: surrounding white space ignored, then an optional sign
// and decimal digits that fit 32 signed bits. Values of zero or below are no
// pid either: kill would read them as process groups or options.
std::optional<int32_t> parse_pid(std::string_view text);

// The pid a pid file names; nothing when it is missing, unreadable, not UTF-8
// or not a valid pid, when it is not a regular file of at most
// MAX_HOME_FILE_SIZE bytes, and when it is a symbolic link: the application
// writes its pid files itself, never as links, so a link is none of its files.
// Nothing too when the process with that id started more than
// PID_FILE_START_MARGIN after the file was last written: that is a later
// process reusing the id. When the system does not tell a start time (the
// process is gone, or hidden), the pid counts as before.
std::optional<int32_t> read_pid(const std::filesystem::path& pid_file);

// Whether the pid file names a live process, by running `kill -0 PID`.
bool pid_running(const std::filesystem::path& pid_file);

// What the agent home shows now. Whether the application is signed in is not
// the agent's to know: the command layer adds it to the answer.
AgentStatus agent_status();

[[nodiscard]] Status agent_start();
[[nodiscard]] Status agent_stop();

}  // namespace velmora
