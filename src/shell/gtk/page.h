#pragma once
// The web view and its page files (page.cpp).

#include <webkit2/webkit2.h>

namespace velmora::gtk {

struct Shell;

// The web context, with the page scheme served from the embedded files and
// the page's command channel in its web process.
WebKitWebContext* create_web_context(Shell& shell);
// The view that shows the page, with the page bridge in place.
WebKitWebView* create_page_view(Shell& shell);
// Has the view's accessible report the widget's states; once the view is in its window.
void state_view_accessible(WebKitWebView* view);
// Has the display's key events wait behind the work the main loop already
// holds, so that a screen reader acting on a key gets its answers from the page.
void defer_key_events();
// Whether the URI names one of the page's files, by their names built into
// the executable.
bool is_embedded_page_file(const char* uri);

}  // namespace velmora::gtk
