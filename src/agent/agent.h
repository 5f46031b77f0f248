#pragma once
// The agent home as the application sees it: status, start and stop.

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
  bool signed_in = false;
};

// Compact JSON with the six members in declaration order; absent values as null.
std::string to_json(const AgentStatus& status);

// The directory .norvik-agent in the user's home, resolved afresh on each call.
std::filesystem::path agent_home();

// The two string keys of config.yaml; each absent unless it is a string scalar.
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
// or not a valid pid.
std::optional<int32_t> read_pid(const std::filesystem::path& pid_file);

// Whether the pid file names a live process, by running `kill -0 PID`.
bool pid_running(const std::filesystem::path& pid_file);

AgentStatus agent_status();

[[nodiscard]] Status agent_start();
[[nodiscard]] Status agent_stop();

// Launches one agent-side process from the agent home with its log and pid
// file. The process is never waited for: a detached thread reaps it when it
// ends, so a stopped agent leaves no zombie that `kill -0` would still find.
[[nodiscard]] Status spawn_agent_proc(const std::filesystem::path& home, std::string_view last_arg,
                                      std::string_view pid_file, std::string_view log_file);

}  // namespace velmora
