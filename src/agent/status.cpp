// agent_status: what the control panel shows, read afresh from the agent home.

#include "agent/agent.h"
#include "base/os.h"
#include "base/text.h"
#include "base/process.h"

namespace velmora {

bool pid_running(const std::filesystem::path& pid_file) {
  auto pid = read_pid(pid_file);
  if (!pid) return false;
  SpawnOptions kill;
  // Signal 0 delivers nothing; kill then only reports whether the process exists and may be
  // signalled. The id from read_pid is positive, so kill cannot take it for an option or a group.
  kill.argv = {"kill", "-0", std::to_string(*pid)};
  return run_quietly_ok(kill);
}

AgentStatus agent_status() {
  const std::filesystem::path home = agent_home();
  AgentStatus status;
  AgentConfig config = read_agent_config(home);
  status.node_id = std::move(config.node_id);
  status.console_url = std::move(config.console_url);
  // Asked apart from the parse: a config.yaml that exists but cannot be read or parsed still
  // counts as installed.
  status.installed = config_exists(home);
  status.running = pid_running(home / "agent.pid") || pid_running(home / "gateway.pid");
  status.agent_dir = lossy_utf8(home.native());
  return status;
}

}  // namespace velmora
