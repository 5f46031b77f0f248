// A test build: WebKitWebDriver may drive the application, and the page has a
// command that floods it with events.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/os.h"
#include "shell/gtk/automation.h"

namespace velmora::gtk {

namespace {

constexpr std::string_view TEST_EMIT_BURST = "__test_emit_burst";

// `__test_emit_burst` {count, threads, names, line} makes each of `threads`
// background threads emit `count` numbered events, {"thread":t,"seq":i}, to
// check order and throughput of event delivery. Event i of thread t is named
// names[(t + i) % names.length]; all are `__test_burst` when no names are given.
// With `line`, each payload is instead that text followed by i, as a script's
// output line reaches the page.
Result<Json> emit_burst(Shell& shell, const Json& args) {
  auto number = [&](const char* key, long fallback) -> long {
    if (!args.is_object() || !args.contains(key)) return fallback;
    const Json& v = args[key];
    if (v.is_number_integer()) return v.get<long>();
    if (v.is_string()) return std::strtol(v.get<std::string>().c_str(), nullptr, 10);
    return fallback;
  };
  const long count = number("count", 1000);
  const long threads = number("threads", 1);
  if (count < 0 || threads < 1 || threads > 64) return fail("__test_emit_burst: bad count or threads");
  std::vector<std::string> names;
  if (args.is_object() && args.contains("names") && args["names"].is_array()) {
    for (const Json& name : args["names"]) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
  }
  if (names.empty()) names.emplace_back("__test_burst");
  std::optional<std::string> line;
  if (args.is_object() && args.contains("line") && args["line"].is_string()) line = args["line"].get<std::string>();
  for (long t = 0; t < threads; ++t) {
    spawn_detached([app = shell.handle, t, count, names, line] {
      for (long i = 0; i < count; ++i) {
        const Json payload = line ? Json(*line + std::to_string(i)) : Json{{"seq", i}, {"thread", t}};
        (void)emit(app, names[static_cast<size_t>(t + i) % names.size()], payload);
      }
    });
  }
  return Json(nullptr);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, PROGRAM_NAME);
  webkit_application_info_set_version(info, VELMORA_VERSION_MAJOR, VELMORA_VERSION_MINOR, VELMORA_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

void close_inspector_server() {}

// WebKitWebDriver names its inspector server in the environment of the program it starts.
bool started_by_webdriver() { return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr; }

void allow_automation(Shell& shell, WebKitWebContext* context) {
  if (!shell.automation) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
}

Result<Json> answer_page_call(Shell& shell, std::string_view name, const Json& args) {
  if (name == TEST_EMIT_BURST) return emit_burst(shell, args);
  return handle_command(shell.handle, name, args);
}

}  // namespace velmora::gtk
