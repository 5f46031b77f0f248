// agent_status: what the control panel shows, read afresh from the agent home.

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/os.h"
#include "base/process.h"
#include "console/session.h"

namespace velmora {

namespace {

std::string json_text(const std::string& text) {
  // Texts from config.yaml are valid UTF-8 (a lone surrogate escape makes the
  // document invalid); should a bad byte ever come, replace it rather than
  // let the writer throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const std::optional<std::string>& text) { return text ? json_text(*text) : "null"; }

const char* json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string to_json(const AgentStatus& status) {
  std::string out = "{\"installed\":";
  out += json_bool(status.installed);
  out += ",\"running\":";
  out += json_bool(status.running);
  out += ",\"node_id\":" + json_text(status.node_id);
  out += ",\"console_url\":" + json_text(status.console_url);
  out += ",\"agent_dir\":" + json_text(status.agent_dir);
  out += ",\"signed_in\":";
  out += json_bool(status.signed_in);
  out += '}';
  return out;
}

bool pid_running(const std::filesystem::path& pid_file) {
  auto pid = read_pid(pid_file);
  if (!pid) return false;
  SpawnOptions kill;
  kill.argv = {"kill", "-0", std::to_string(*pid)};
  return run_quietly_ok(kill);
}

AgentStatus agent_status() {
  const std::filesystem::path home = agent_home();
  AgentStatus status;
  AgentConfig config = read_agent_config(home);
  status.node_id = std::move(config.node_id);
  status.console_url = std::move(config.console_url);
  // Looks without creating: before any sign-in there is no session at all.
  status.signed_in = signed_in();
  status.installed = config_exists(home);
  status.running = pid_running(home / "agent.pid") || pid_running(home / "gateway.pid");
  status.agent_dir = lossy_utf8(home.native());
  return status;
}

}  // namespace velmora
