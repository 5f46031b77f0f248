#pragma once
// The application and its window (app.cpp): what the start builds, and
// every way out.

#include <string_view>

namespace velmora::gtk {

struct Shell;

// Exit status of a failed start.
inline constexpr int EXIT_FAILED = 101;

// The GtkApplication, with its actions, keys and the end on signals, and the
// application handle the command layer reaches it by.
void connect_application(Shell& shell);

// The default icon, the window (not shown) and the setup step, the tray's
// menu and image; false once a failed setup has abandoned the start.
[[nodiscard]] bool build_window(Shell& shell);

// The page's view in the window, and the window shown.
void show_page_view(Shell& shell);

// Ends the application's loop with this status; callable from any thread.
void request_exit(Shell& shell, int status);

// A failed setup abandons the start: one line naming it on standard error, status 101.
void setup_failed(Shell& shell, std::string_view what, std::string_view error);

// Every way the process ends, once no main loop runs. Jobs still running on
// background threads are not waited for; ending here also keeps them from
// meeting static destructors.
[[noreturn]] void end_process(Shell& shell, int status);

}  // namespace velmora::gtk
