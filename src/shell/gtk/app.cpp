// The application and its window: one GtkApplication (one instance per
// session bus), the window "main" holding the page, the tray as the setup
// step, and every way out. The order of the start is startup.cpp's.

#include "shell/gtk/app.h"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "app/tray_menu.h"
#include "shell/gtk/color_scheme.h"
#include "shell/gtk/dialog.h"
#include "shell/gtk/icons.h"
#include "shell/gtk/notify.h"
#include "shell/gtk/page.h"
#include "shell/gtk/page_filter.h"
#include "shell/gtk/present.h"
#include "shell/gtk/shell.h"
#include "shell/gtk/startup.h"
#include "shell/gtk/tray.h"

namespace velmora::gtk {

namespace {

gboolean quit_loop(gpointer data) {
  start_step(*static_cast<Shell*>(data), StartEvent::exit_requested);
  return G_SOURCE_REMOVE;
}

gboolean present_main(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window != nullptr) present_window(shell.window);
  return G_SOURCE_REMOVE;
}

void on_quit_action(GSimpleAction*, GVariant*, gpointer data) { request_exit(*static_cast<Shell*>(data), 0); }

// Runs on the main loop, not in the signal handler, so the ending is Quit's:
// the tray's files go and the status is 0.
gboolean on_end_signal(gpointer data) {
  request_exit(*static_cast<Shell*>(data), 0);
  return G_SOURCE_CONTINUE;
}

// A session logout (HUP or TERM), kill (TERM) and Ctrl+C in a terminal (INT)
// end the application as Quit does.
void end_on_signals(Shell& shell) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_end_signal, &shell);
}

void on_startup(GApplication* app, gpointer data) {
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit_action), data);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  // The keyboard's Quit, as the application menu's Quit is elsewhere.
  const char* quit_keys[] = {"<Primary>q", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", quit_keys);
  // Ctrl+W closes the window as its close button does (and so ends the application).
  const char* close_keys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(GTK_APPLICATION(app), "win.close", close_keys);
  follow_color_scheme(*static_cast<Shell*>(data), app);
  add_notification_actions(*static_cast<Shell*>(data));
}

void on_window_destroy(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->window = nullptr; }

void on_close_action(GSimpleAction*, GVariant*, gpointer window) { gtk_window_close(GTK_WINDOW(window)); }

// The page says what it shows (a new status, an outcome) through its title,
// which names the window to assistive technology only: Orca speaks a change of
// the active window's name, and neither a live region nor a late alert in a
// web view. The visible title stays the program's name, and so does the
// accessible one while the window is inactive, so a screen reader greets a
// window coming back by its name; news that came meanwhile is said after that.
void name_window(Shell& shell, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(shell.window)), name);
}

void say_page_title(Shell& shell) {
  const char* title = webkit_web_view_get_title(shell.view);
  name_window(shell, title != nullptr && title[0] != '\0' ? title : WINDOW_TITLE);
  shell.news_waiting = false;
}

// Orca drops a change of the window's name that comes while it is still
// taking in the window's activation (focus returning from a dialog or a
// menu): news that soon after is said once that has settled.
constexpr gint64 ACTIVATION_SETTLES_US = 500'000;

gboolean say_waiting_news(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  shell.news_timer = 0;
  if (shell.window != nullptr && shell.view != nullptr && shell.news_waiting && gtk_window_is_active(shell.window)) {
    say_page_title(shell);
  }
  return G_SOURCE_REMOVE;
}

void say_when_settled(Shell& shell) {
  const gint64 settled = shell.active_since + ACTIVATION_SETTLES_US;
  const gint64 now = g_get_monotonic_time();
  if (now >= settled) {
    say_page_title(shell);
    return;
  }
  shell.news_waiting = true;
  if (shell.news_timer == 0) {
    shell.news_timer = g_timeout_add(static_cast<guint>((settled - now) / 1000 + 1), say_waiting_news, &shell);
  }
}

void on_page_title(GObject*, GParamSpec*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window == nullptr) return;
  if (gtk_window_is_active(shell.window)) say_when_settled(shell);
  else shell.news_waiting = true;
}

void on_window_active(GObject*, GParamSpec*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window == nullptr || shell.view == nullptr) return;
  if (!gtk_window_is_active(shell.window)) {
    name_window(shell, WINDOW_TITLE);
    return;
  }
  shell.active_since = g_get_monotonic_time();
  // News from while it was inactive goes with the activation itself, which
  // Orca speaks with the window's name.
  if (shell.news_waiting) say_page_title(shell);
}

GtkWindow* create_main_window(Shell& shell) {
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(shell.app));
  gtk_window_set_title(window, WINDOW_TITLE);
  gtk_window_set_default_size(window, WINDOW_WIDTH, WINDOW_HEIGHT);
  name_by_app_id(window, APP_ID);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);
  GSimpleAction* close = g_simple_action_new("close", nullptr);
  g_signal_connect(close, "activate", G_CALLBACK(on_close_action), window);
  g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(close));
  g_object_unref(close);
  return window;
}

AppHandle make_handle(Shell& shell) {
  auto ops = std::make_shared<AppOps>();
  Shell* s = &shell;  // the shell lives until the process ends
  ops->emit = [s](std::string_view event, const Json& payload) {
    notice_event(*s, event, payload);
    return queue_event(*s, event, payload);
  };
  ops->show_window = [s](std::string_view label) {
    if (label != MAIN_WINDOW) return false;
    if (std::this_thread::get_id() != s->shared->main_thread) {
      g_idle_add_full(G_PRIORITY_HIGH_IDLE, present_main, s, nullptr);
      return true;
    }
    if (s->window == nullptr) return false;
    present_window(s->window);
    return true;
  };
  ops->exit = [s](int status) { request_exit(*s, status); };
  return AppHandle{std::move(ops)};
}

}  // namespace

void connect_application(Shell& shell) {
  shell.handle = make_handle(shell);
  end_on_signals(shell);
  // One instance per session bus: another start activates the first and ends.
  // Without a session bus GLib runs each start on its own. A copy started by
  // WebDriver is always its own.
  const GApplicationFlags flags = shell.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  shell.app = gtk_application_new(APP_ID, flags);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
}

bool build_window(Shell& shell) {
  if (Status icon = set_default_icon(); !icon) {
    setup_failed(shell, "setting up the window icon", icon.error());
    return false;
  }
  shell.window = create_main_window(shell);
  // The setup step runs once the window exists and before it is shown, so a
  // failed start never shows a window.
  if (Status tray = create_tray(shell); !tray) {
    setup_failed(shell, "setting up the tray icon", tray.error());
    return false;
  }
  return true;
}

void show_page_view(Shell& shell) {
  shell.view = create_page_view(shell);
  ask_with_native_dialogs(shell, shell.view);
  // The minimum size is the page's: where GTK draws the title bar and shadow
  // itself (Wayland), window hints would count them in and let the page
  // shrink below it. Without them (X11) the window's minimum is the same.
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  state_view_accessible(shell.view);
  defer_key_events();
  g_signal_connect(shell.view, "notify::title", G_CALLBACK(on_page_title), &shell);
  g_signal_connect(shell.window, "notify::is-active", G_CALLBACK(on_window_active), &shell);
  gtk_widget_show_all(GTK_WIDGET(shell.window));
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  gtk_window_present(shell.window);
}

void end_process(Shell& shell, int status) {
  finish_page_filter(shell);
  remove_tray_files(shell);
  std::fflush(nullptr);
  _exit(status);
}

// A failed setup abandons the start: one line naming it on standard error, status 101.
void setup_failed(Shell& shell, std::string_view what, std::string_view error) {
  std::fprintf(stderr, "velmora desktop: %.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(error.size()), error.data());
  request_exit(shell, EXIT_FAILED);
}

void request_exit(Shell& shell, int status) {
  int unset = -1;
  if (!shell.shared->exit_status.compare_exchange_strong(unset, status)) return;
  g_idle_add_full(G_PRIORITY_HIGH, quit_loop, &shell, nullptr);
}

}  // namespace velmora::gtk
