#include "shell/gtk/present.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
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

bool is_x11_display() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

}  // namespace velmora::gtk
