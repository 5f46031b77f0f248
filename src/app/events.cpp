/*
 * Builds JSON objects from native results and leaves any invalid bytes in them until wire_text
 * makes the text.
 */
#include "app/events.h"

#include "agent/agent.h"

namespace velmora {

Json outcome_json(const Status& outcome) {
  Json out = Json::object();
  // Members travel in insertion order, so error has to go in before ok.
  if (!outcome) out["error"] = outcome.error();
  out["ok"] = outcome.has_value();
  return out;
}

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

LineSink lines_to(const AppHandle& app, std::string_view event) {
  // The sink copies app but only views the event name, whose characters must outlive it, as the
  // constants in events.h do.
  return [app, event](std::string_view line) { (void)emit(app, event, line); };
}

// Without replace, dump throws on invalid UTF-8; a home directory named h plus byte 0xff goes out
// as h and U+FFFD.
std::string wire_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velmora
