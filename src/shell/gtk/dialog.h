#pragma once

#include <webkit2/webkit2.h>

namespace velmora::gtk {

struct Shell;

// The page's confirm() is answered through a dialog of the desktop's own,
// parented to the window (except under WebDriver, which answers it itself).
void ask_with_native_dialogs(Shell& shell, WebKitWebView* view);

}  // namespace velmora::gtk
