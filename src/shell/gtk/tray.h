#pragma once

#include "base/result.h"

namespace velmora::gtk {

struct Shell;

// The setup step: the tray's menu and the image of its icon, everything of the
// tray that can fail. The error names what failed.
[[nodiscard]] Status create_tray(Shell& shell);
// Puts the icon with the menu of create_tray into the tray. The indicator's
// D-Bus set-up and a fallback icon's drawing are kept off the window's first
// frame by calling this after it.
[[nodiscard]] Status place_tray_icon(Shell& shell);
void remove_tray_files(Shell& shell);

}  // namespace velmora::gtk
