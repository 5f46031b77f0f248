/*
 * Maps a tray item's id to its effect; the uninstall item only shows the window and emits a
 * request.
 */
#include "app/tray_menu.h"

#include "app/events.h"

namespace velmora {

void handle_tray(const AppHandle& app, std::string_view id) {
  if (id == TRAY_SHOW) {
    (void)show_window(app, MAIN_WINDOW);
  } else if (id == TRAY_UNINSTALL) {
    (void)show_window(app, MAIN_WINDOW);
    (void)emit(app, UNINSTALL_REQUESTED, nullptr);
  } else if (id == TRAY_QUIT) {
    exit_app(app, 0);
  }
}

}  // namespace velmora
