// A build without automation: nothing drives the application but its user.

#include <glib.h>

#include "app/commands.h"
#include "shell/gtk/automation.h"

namespace velmora::gtk {

bool started_by_webdriver() {
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  return false;
}

void allow_automation(Shell&, WebKitWebContext*) {}

Result<Json> answer_page_call(Shell& shell, std::string_view name, const Json& args) {
  return handle_command(shell.handle, name, args);
}

}  // namespace velmora::gtk
