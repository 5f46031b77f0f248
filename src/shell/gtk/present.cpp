#include "shell/gtk/present.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace velmora::gtk {

// On X11 a window raised for a tray click or for another start carries no
// user time, and window managers that prevent focus stealing then leave it
// behind the others. The server's current time stands in for the missing
// event time. Not needed where every request carries an event (Wayland).
void present_window(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) && gtk_get_current_event_time() == GDK_CURRENT_TIME) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk_window));
    return;
  }
#endif
  gtk_window_present(window);
}

// GTK 3 gives a Wayland window the program's name ("velmora") as its app id,
// and compositors find the desktop entry, its icon and name by the app id. The
// entry is com.velmora.desktop.desktop, so the window takes the application id.
// The app id can be set only once the toplevel exists, which mapping creates.
// (X11 finds the entry by the window class and StartupWMClass instead.)
namespace {

void on_map_name(GtkWidget* widget, gpointer app_id) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window != nullptr && GDK_IS_WAYLAND_WINDOW(gdk_window)) {
    gdk_wayland_window_set_application_id(gdk_window, static_cast<const char*>(app_id));
  }
#else
  (void)widget;
  (void)app_id;
#endif
}

}  // namespace

void name_by_app_id(GtkWindow* window, const char* app_id) {
  g_signal_connect_after(window, "map", G_CALLBACK(on_map_name), const_cast<char*>(app_id));
}

bool is_x11_display() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

}  // namespace velmora::gtk
