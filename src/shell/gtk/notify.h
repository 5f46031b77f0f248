#pragma once
// The desktop's notifications: GNotification through the application, so
// GLib speaks whatever the desktop offers (org.gtk.Notifications under GNOME
// Shell, the portal in a sandbox, org.freedesktop.Notifications elsewhere).
// They say what the command layer's notices decide, and only while the window
// is not the active one. Without a session bus, or without a notification
// server on it, nothing is sent and nothing is printed.
//
// Everything here runs on the main thread except notice_event.

#include <cstdint>
#include <string_view>

#include "app/app_handle.h"
#include "base/result.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

// At the application's start-up: what the notifications' clicks do (open the
// window as the tray's "Open velmora" does; start the agent as the page's
// Start does).
void add_notification_actions(Shell& shell);

// A page call as it arrives; what notice_answer weighs its answer against.
[[nodiscard]] std::uint64_t notice_call(Shell& shell, std::string_view command);
// The call's answer, as it goes back to the page.
void notice_answer(Shell& shell, std::string_view command, std::uint64_t began, const Result<Json>& answer);

// An event the command layer emits; callable from any thread. Only the ends
// of jobs are taken, on the main loop.
void notice_event(Shell& shell, std::string_view event, const Json& payload);

}  // namespace velmora::gtk
