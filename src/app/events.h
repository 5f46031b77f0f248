#pragma once
// What the page hears: every event name, and the payloads and answers the
// command layer builds.

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/lines.h"
#include "base/result.h"

namespace velmora {

inline constexpr std::string_view LOGIN_DONE = "login_done";
inline constexpr std::string_view INSTALL_LOG = "install_log";
inline constexpr std::string_view ADD_DEVICE_DONE = "add_device_done";
inline constexpr std::string_view REMOVE_LOG = "remove_log";
inline constexpr std::string_view REMOVE_DEVICE_DONE = "remove_device_done";
inline constexpr std::string_view UNINSTALL_REQUESTED = "uninstall_requested";

// The payload of login_done, add_device_done and remove_device_done:
// {"ok":true}, or {"error":TEXT,"ok":false}.
Json outcome_json(const Status& outcome);

// Every line of a run, emitted as one event each.
LineSink lines_to(const AppHandle& app, std::string_view event);

// Text compact as it travels to the page: UTF-8 kept, any invalid byte replaced.
std::string wire_text(const Json& value);

}  // namespace velmora
