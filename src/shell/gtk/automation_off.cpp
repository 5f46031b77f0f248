// A build without automation: nothing drives the application but its user.

#include <cstdlib>

#include "app/commands.h"
#include "shell/gtk/automation.h"

namespace velmora::gtk {

void close_inspector_server() {
  ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

bool started_by_webdriver() { return false; }

void allow_automation(Shell&, WebKitWebContext*) {}

Result<Json> answer_page_call(Shell& shell, std::string_view name, const Json& args) {
  return handle_command(shell.handle, name, args);
}

}  // namespace velmora::gtk
