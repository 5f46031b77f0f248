/*
 * Builds the answer to a status read; an absent node id or console URL becomes null, while one
 * that is present but empty stays an empty string.
 */
#include "app/status_json.h"

namespace velmora {

Json agent_status_json(const AgentStatus& status, bool signed_in) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  Json out = Json::object();
  out["installed"] = status.installed;
  out["running"] = status.running;
  out["node_id"] = text_or_null(status.node_id);
  out["console_url"] = text_or_null(status.console_url);
  out["agent_dir"] = status.agent_dir;
  out["signed_in"] = signed_in;
  return out;
}

}  // namespace velmora
