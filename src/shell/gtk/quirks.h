#pragma once
// WebKitGTK settings that answer to the machines the application runs on
// rather than to the page. Each is one function, so it can go on its own once
// its reason has gone. A value the user set in the environment always wins.

#include <webkit2/webkit2.h>

namespace velmora::gtk {

// Environment defaults for WebKit and JavaScriptCore, read by the web
// processes WebKit starts and by this one. Call first thing in main, before
// any other thread exists.
void apply_environment_quirks();

// Opens GTK's display with the quirks only GTK's own set-up reads, which are
// then taken out of the environment again so that no program this one starts
// inherits them. False when there is no display to open.
bool open_display();

// The web view's settings for drawing the page.
void apply_rendering_quirks(WebKitSettings* settings);

}  // namespace velmora::gtk
