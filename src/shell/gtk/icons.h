#pragma once

#include <gtk/gtk.h>

#include "base/result.h"

namespace velmora::gtk {

struct Shell;

// The built-in icon at one of the sizes the build decoded (16, 32, 48, 64,
// 128, 256, 512), or null with the error set: its pixels, decoded when the
// program was built, so no image decoder (nor the system's MIME database to
// pick one) comes into play.
GdkPixbuf* icon_pixels(int size, GError** error = nullptr);
// The 32 px icon as every window's default; its absence fails the start.
[[nodiscard]] Status set_default_icon();
// The window's icon at every size, set once the page shows.
void set_window_icons(Shell& shell);
// The XEmbed fallback's image drawn sharp and whole for its slot at the display's scale.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void draw_status_icon_for_its_slot(GtkStatusIcon* icon);
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace velmora::gtk
