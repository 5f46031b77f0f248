#pragma once

#include <webkit2/webkit2.h>

namespace velmora::gtk {

struct Shell;

// Answers the page's command calls that reach this view.
void take_page_calls(Shell& shell, WebKitWebView* view);

}  // namespace velmora::gtk
