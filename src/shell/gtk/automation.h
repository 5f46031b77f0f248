#pragma once
// Driving the application by WebKitWebDriver, for tests only. The build adds
// automation_on.cpp where VELMORA_AUTOMATION allows it and automation_off.cpp
// everywhere else, so a release carries none of it.

#include <string_view>

#include "app/app_handle.h"
#include "base/result.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

// Where automation is off, keeps the page, which can run native commands,
// from ever being offered to a remote inspector: takes WebKit's inspector
// server variables out of the environment. Call before this program starts
// any thread.
void close_inspector_server();

// At start, before the toolkit: whether WebKitWebDriver launched this copy.
bool started_by_webdriver();

// Lets WebKitWebDriver drive the page's view when it launched this copy.
void allow_automation(Shell& shell, WebKitWebContext* context);

// Answers one call of the page: the test-only commands where automation is
// on, the command table for everything else.
[[nodiscard]] Result<Json> answer_page_call(Shell& shell, std::string_view name, const Json& args);

}  // namespace velmora::gtk
