#pragma once

#include <gio/gio.h>

namespace velmora::gtk {

struct Shell;

// Starts reading the desktop's colour-scheme setting off the main thread, so
// that it runs beside GTK opening the display.
void start_color_scheme(Shell& shell);
// From the application's start-up on, the window chrome follows the desktop's
// light or dark preference.
void follow_color_scheme(Shell& shell, GApplication* app);

}  // namespace velmora::gtk
