#pragma once
// The tray menu's items and what choosing one does, free of any toolkit.

#include <array>
#include <string_view>

#include "app/app_handle.h"

namespace velmora {

struct TrayItem {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::string_view TRAY_SHOW = "show";
inline constexpr std::string_view TRAY_UNINSTALL = "uninstall";
inline constexpr std::string_view TRAY_QUIT = "quit";

inline constexpr std::array<TrayItem, 3> TRAY_ITEMS{{
    {TRAY_SHOW, "Open velmora"},
    {TRAY_UNINSTALL, "Uninstall velmora\u2026"},
    {TRAY_QUIT, "Quit"},
}};

inline constexpr std::string_view TRAY_TOOLTIP = "velmora";
inline constexpr std::string_view MAIN_WINDOW = "main";

// Runs on the main thread; never blocks. Unknown ids are ignored.
void handle_tray(const AppHandle& app, std::string_view id);

}  // namespace velmora
