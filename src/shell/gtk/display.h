#pragma once
// The display's opening (display.cpp), with the desktop's start-up
// notification handed to it.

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

// Opens GTK's display, and hands it the start-up notification taken by
// take_startup_ids. False when there is no display to open.
bool open_display();

}  // namespace velmora::gtk
