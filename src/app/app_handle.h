#pragma once
// The running application as the command layer sees it. Cheap to copy, usable
// from any thread; whichever front end runs the commands fills in the operations.

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Every value the command layer hands out: answers and event payloads keep
// their members in the order they were written.
using Json = nlohmann::ordered_json;

struct AppOps {
  // Delivers an event to every listener; false when it could not be queued.
  std::function<bool(std::string_view event, const Json& payload)> emit;
  // Finds the window with this label, shows it and gives it focus; false when there is none.
  std::function<bool(std::string_view label)> show_window;
  // Ends the application with this exit status; background threads are not waited for.
  std::function<void(int status)> exit;
};

struct AppHandle {
  std::shared_ptr<const AppOps> ops;
};

inline bool emit(const AppHandle& app, std::string_view event, const Json& payload) {
  return app.ops && app.ops->emit && app.ops->emit(event, payload);
}

inline bool show_window(const AppHandle& app, std::string_view label) {
  return app.ops && app.ops->show_window && app.ops->show_window(label);
}

inline void exit_app(const AppHandle& app, int status) {
  if (app.ops && app.ops->exit) app.ops->exit(status);
}

}  // namespace velmora
