#include "shell/gtk/display.h"

#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace velmora::gtk {

namespace {

// The desktop's start-up notification: the id of an X11 start, or the token of
// a Wayland activation. GTK reads them as it opens the display and then takes
// them out of the environment itself, with threads running by then; here they
// are taken out before any thread exists and handed to the display once open.
char* STARTUP_ID = nullptr;
char* ACTIVATION_TOKEN = nullptr;

char* take_variable(const char* name) {
  const char* value = std::getenv(name);
  char* kept = value != nullptr && *value != '\0' ? ::strdup(value) : nullptr;
  if (value != nullptr) ::unsetenv(name);
  return kept;
}

void hand_startup_ids(GdkDisplay* display) {
  if (display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display) && STARTUP_ID != nullptr && g_utf8_validate(STARTUP_ID, -1, nullptr)) {
    gdk_x11_display_set_startup_notification_id(display, STARTUP_ID);
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  const char* wayland_id = ACTIVATION_TOKEN != nullptr ? ACTIVATION_TOKEN : STARTUP_ID;
  if (GDK_IS_WAYLAND_DISPLAY(display) && wayland_id != nullptr && g_utf8_validate(wayland_id, -1, nullptr)) {
    gdk_wayland_display_set_startup_notification_id(display, wayland_id);
  }
#endif
}

}  // namespace

void take_startup_ids() {
  STARTUP_ID = take_variable("DESKTOP_STARTUP_ID");
  ACTIVATION_TOKEN = take_variable("XDG_ACTIVATION_TOKEN");
  // A session manager's id for a program it starts, which GtkApplication
  // takes out too (this one does not register with the session manager).
  std::free(take_variable("DESKTOP_AUTOSTART_ID"));
}

bool open_display() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  hand_startup_ids(gdk_display_get_default());
  return true;
}

}  // namespace velmora::gtk
