#include "shell/gtk/quirks.h"

#include <cstdlib>

namespace velmora::gtk {

// Under Xvfb and on machines without a usable GPU, compositing costs time to
// first paint and tens of megabytes in the web process for no gain on a small
// static page; drawing without it measured faster and smaller. A value the
// user set for WEBKIT_DISABLE_COMPOSITING_MODE is left in charge. Can go once
// the shell benchmark shows WebKit's default policy no slower and no larger.
void apply_rendering_quirks(WebKitSettings* settings) {
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr) return;
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace velmora::gtk
