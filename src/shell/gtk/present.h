#pragma once
// Kept apart from the rest of the shell: X11's headers define `Status` as a
// macro, which clashes with the project's own type.

#include <gtk/gtk.h>

namespace velmora::gtk {

// Shows the window, raises it and gives it focus.
void present_window(GtkWindow* window);

// Names the window by the application id under Wayland, from its first map on.
void name_by_app_id(GtkWindow* window, const char* app_id);

// Whether GDK's default display is an X11 one (X.org or XWayland), not Wayland.
bool is_x11_display();

}  // namespace velmora::gtk
