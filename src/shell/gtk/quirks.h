#pragma once
// WebKitGTK settings that answer to the machines the application runs on
// rather than to the page. Each is one function, so it can go on its own once
// its reason has gone. A value the user set in the environment always wins.

#include <webkit2/webkit2.h>

namespace velmora::gtk {

// Environment defaults for WebKit, JavaScriptCore and GTK, read by the web
// processes WebKit starts and by this one. Call before this program starts
// any thread.
void apply_environment_quirks();

// The web view's settings for drawing the page.
void apply_rendering_quirks(WebKitSettings* settings);

}  // namespace velmora::gtk
