/*
 * Shapes job outcomes, output lines and JSON values for the page.
 */
#include "app/events.h"

namespace velmora {

Json outcome_json(const Status& outcome) {
  Json out = Json::object();
  if (!outcome) out["error"] = outcome.error();
  out["ok"] = outcome.has_value();
  return out;
}

LineSink lines_to(const AppHandle& app, std::string_view event) {
  // Only a view is captured, so the event name's text must outlive the sink.
  return [app, event](std::string_view line) { (void)emit(app, event, line); };
}

// The default error handler would throw on invalid UTF-8.
std::string wire_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace velmora
