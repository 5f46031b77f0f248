#pragma once
// WebKitGTK settings that answer to the machines the application runs on
// rather than to the page. Each is one function, so it can go on its own once
// its reason has gone. A value the user set in the environment always wins.

#include <webkit2/webkit2.h>

namespace velmora::gtk {

// The names of the variables the desktop hands this program for its start
// alone, which it takes out of its environment (take_startup_ids) and never
// passes on.
inline constexpr const char* STARTUP_VARIABLES[] = {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN",
                                                    "DESKTOP_AUTOSTART_ID"};

// Takes the desktop's start-up notification out of the environment, for
// open_display to hand to the display. Call before this program starts
// any thread.
void take_startup_ids();

// Environment defaults for WebKit, JavaScriptCore and GTK, read by the web
// processes WebKit starts and by this one. Call before this program starts
// any thread.
void apply_environment_quirks();

// Opens GTK's display, and hands it the start-up notification taken by
// take_startup_ids. False when there is no display to open.
bool open_display();

// The web view's settings for drawing the page.
void apply_rendering_quirks(WebKitSettings* settings);

}  // namespace velmora::gtk
