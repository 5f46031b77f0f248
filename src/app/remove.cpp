// Removing this machine: take the node off the account when both the account
// and the node are known, then run the console's uninstaller in every case.

#include <mutex>
#include <optional>

#include "agent/agent.h"
#include "app/events.h"
#include "app/jobs.h"
#include "app/session.h"
#include "base/os.h"
#include "console/api.h"
#include "device/device.h"

namespace velmora {

namespace {

// A node id from config.yaml is text from a local file: one that would make the
// removal name another resource counts as no node id. Empty leaves the node
// collection itself, and "." and ".." are dot segments that URL handling
// resolves to the collection or to the API above it.
std::optional<std::string> usable_node_id(std::optional<std::string> node_id) {
  if (node_id && (node_id->empty() || *node_id == "." || *node_id == "..")) return std::nullopt;
  return node_id;
}

// Reads config.yaml here, on the job's thread: the caller is the window's
// main thread, which never waits for a file of the agent home.
void remove_job(const AppHandle& app, std::string session_url, const std::optional<Secret>& token) {
  AgentConfig config = read_agent_config(agent_home());
  // The last sign-in's console first (it stays after a sign-out), then the
  // console the agent was installed from.
  const std::string console_url = !session_url.empty() ? std::move(session_url) : config.console_url.value_or("");
  const std::optional<std::string> node_id = usable_node_id(std::move(config.node_id));
  if (!token || !node_id) {
    (void)emit(app, REMOVE_LOG, "› not signed in — doing local cleanup only; remove it from the dashboard too");
  } else if (!console_url.empty()) {
    (void)emit(app, REMOVE_LOG, "› removing the device from your account…");
    // A failed account step never stops the local cleanup.
    if (auto removed = do_decommission(console_url, *token, *node_id); !removed) {
      (void)emit(app, REMOVE_LOG, "  (account removal: " + removed.error() + " — continuing with local cleanup)");
    }
  }
  const Status uninstalled = run_uninstall(console_url, lines_to(app, REMOVE_LOG));
  (void)emit(app, REMOVE_DEVICE_DONE, outcome_json(uninstalled));
}

}  // namespace

void remove_device(const AppHandle& app) {
  std::optional<Secret> token;
  std::string session_url;
  {
    SessionCell& cell = session();
    std::lock_guard lock(cell.mutex);
    if (cell.value.token) token = cell.value.token->copy();
    session_url = cell.value.console_url;
  }
  spawn_detached([app, session_url = std::move(session_url), token = std::move(token)]() mutable {
    remove_job(app, std::move(session_url), token);
  });
}

}  // namespace velmora
