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

// A pid file's text: surrounding white space ignored, then an optional sign
// and decimal digits that fit 32 signed bits.
std::optional<int32_t> parse_pid(std::string_view text);

// Whether the pid file names a live process (kill -0). Values of zero or below
// count as no pid: kill would read them as process groups.
bool pid_running(const std::filesystem::path& pid_file);

AgentStatus agent_status();

[[nodiscard]] Status agent_start();
[[nodiscard]] Status agent_stop();

// Launches one agent-side process from the agent home with its log and pid file.
[[nodiscard]] Status spawn_agent_proc(const std::filesystem::path& home, std::string_view last_arg,
                                      std::string_view pid_file, std::string_view log_file);

}  // namespace velmora
