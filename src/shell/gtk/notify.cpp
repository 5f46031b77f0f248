// The desktop's notifications of the agent stopping on its own and of ended
// installs and removals.

#include "shell/gtk/notify.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands.h"
#include "app/events.h"
#include "app/notices.h"
#include "app/tray_menu.h"
#include "shell/gtk/background.h"

namespace velmora::gtk {

namespace {

// One notification of each kind at a time: a later one replaces it.
constexpr const char* STOPPED_ID = "agent-stopped";
constexpr const char* JOB_ID = "job-ended";
constexpr const char* OPEN_ACTION = "open-window";
constexpr const char* START_ACTION = "start-agent";
constexpr const char* NOTICES_KEY = "velmora-notices";

struct Notices {
  AgentWatch watch;
  bool stopped_sent = false;
  // Bumped at each send or withdrawal of that kind, so a send still waiting
  // for the server's answer goes no further once a later one came.
  std::uint64_t stopped_turn = 0;
  std::uint64_t job_turn = 0;
};

// Kept on the application object, which sends the notifications and takes their actions.
Notices* notices_of(Shell& shell) {
  if (shell.app == nullptr) return nullptr;
  return static_cast<Notices*>(g_object_get_data(G_OBJECT(shell.app), NOTICES_KEY));
}

std::uint64_t& turn_of(Notices& notices, std::string_view id) {
  return id == STOPPED_ID ? notices.stopped_turn : notices.job_turn;
}

struct Pending {
  Shell* shell;
  const char* id;
  std::uint64_t turn;
  GNotification* notification;
};

void on_server_answer(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GVariant* started = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  Notices* notices = notices_of(*pending->shell);
  if (started != nullptr && notices != nullptr && turn_of(*notices, pending->id) == pending->turn) {
    g_application_send_notification(G_APPLICATION(pending->shell->app), pending->id, pending->notification);
    if (std::string_view(pending->id) == STOPPED_ID) notices->stopped_sent = true;
  }
  if (started != nullptr) g_variant_unref(started);
  g_object_unref(pending->notification);
  delete pending;
}

// GLib's freedesktop backend, which most desktops other than GNOME get, sends
// without asking whether anything serves the name, and warns on standard
// error once its first send finds nothing there. So the bus is asked first,
// as a send would ask it: the server started if it is one the bus starts on
// demand, or found running (which GNOME Shell, serving GLib's own interface,
// also is). Only then does the notification go. Nothing waits: the answer
// comes through the main loop. Without a session bus nothing is sent at all,
// as GLib would need one. The question can go once GLib's backend stays
// quiet where no server is (GLib 2.74 does not).
void send_when_served(Shell& shell, Notices& notices, const char* id, GNotification* notification) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app));
  if (bus == nullptr) {
    g_object_unref(notification);
    return;
  }
  auto* pending = new Pending{&shell, id, ++turn_of(notices, id), notification};
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "StartServiceByName", g_variant_new("(su)", "org.freedesktop.Notifications", 0U),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_server_answer, pending);
}

// What the user looks at needs no notification: the window shows the same.
bool window_in_view(const Shell& shell) { return shell.window == nullptr || gtk_window_is_active(shell.window); }

GNotification* new_notification(std::string_view title, std::string_view body, bool urgent) {
  GNotification* notification = g_notification_new(std::string(title).c_str());
  g_notification_set_body(notification, std::string(body).c_str());
  g_notification_set_priority(notification, urgent ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
  g_notification_set_default_action(notification, (std::string("app.") + OPEN_ACTION).c_str());
  return notification;
}

void show_stopped(Shell& shell, Notices& notices) {
  if (window_in_view(shell)) return;
  GNotification* notification = new_notification(STOPPED_TITLE, STOPPED_BODY, true);
  g_notification_add_button(notification, std::string(STOPPED_START).c_str(),
                            (std::string("app.") + START_ACTION).c_str());
  send_when_served(shell, notices, STOPPED_ID, notification);
}

void withdraw_stopped(Shell& shell, Notices& notices) {
  ++notices.stopped_turn;
  if (!notices.stopped_sent) return;
  notices.stopped_sent = false;
  g_application_withdraw_notification(G_APPLICATION(shell.app), STOPPED_ID);
}

void follow(Shell& shell, Notices& notices, StoppedNotice step) {
  if (step == StoppedNotice::show) show_stopped(shell, notices);
  else if (step == StoppedNotice::withdraw) withdraw_stopped(shell, notices);
}

void open_window(Shell& shell) { handle_tray(shell.handle, "show"); }

void on_open_action(GSimpleAction*, GVariant*, gpointer data) { open_window(*static_cast<Shell*>(data)); }

// As the page's Start: agent_start on a worker thread, answered on the main
// loop. Where it cannot or did not start the agent, the window shows how
// things stand.
void on_start_action(GSimpleAction*, GVariant*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  Notices* notices = notices_of(shell);
  if (notices == nullptr || !may_start_from_notice(notices->watch)) {
    open_window(shell);
    return;
  }
  static constexpr std::string_view START = "agent_start";
  const std::uint64_t began = call_begins(notices->watch, START);
  run_in_background([&shell, began]() -> MainStep {
    Result<Json> answer = handle_command(shell.handle, START, nullptr);
    return [&shell, began, answer = std::move(answer)] {
      notice_answer(shell, START, began, answer);
      if (!answer) open_window(shell);
    };
  });
}

struct EndedJob {
  Shell* shell;
  std::string event;
  Json payload;
};

gboolean take_ended_job(gpointer data) {
  auto* ended = static_cast<EndedJob*>(data);
  Shell& shell = *ended->shell;
  if (Notices* notices = notices_of(shell)) {
    const auto notice = job_ended(notices->watch, ended->event, ended->payload);
    if (notice && !window_in_view(shell)) {
      send_when_served(shell, *notices, JOB_ID, new_notification(notice->title, notice->body, notice->failed));
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void add_notification_actions(Shell& shell) {
  GApplication* app = G_APPLICATION(shell.app);
  g_object_set_data_full(G_OBJECT(app), NOTICES_KEY, new Notices,
                         [](gpointer notices) { delete static_cast<Notices*>(notices); });
  using Run = void (*)(GSimpleAction*, GVariant*, gpointer);
  for (auto [name, run] : {std::pair<const char*, Run>{OPEN_ACTION, on_open_action},
                           std::pair<const char*, Run>{START_ACTION, on_start_action}}) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(run), &shell);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
  }
}

std::uint64_t notice_call(Shell& shell, std::string_view command) {
  Notices* notices = notices_of(shell);
  return notices != nullptr ? call_begins(notices->watch, command) : 0;
}

void notice_answer(Shell& shell, std::string_view command, std::uint64_t began, const Result<Json>& answer) {
  if (Notices* notices = notices_of(shell))
    follow(shell, *notices, call_answered(notices->watch, command, began, answer));
}

void notice_event(Shell& shell, std::string_view event, const Json& payload) {
  if (event != ADD_DEVICE_DONE && event != REMOVE_DEVICE_DONE) return;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, take_ended_job,
                             new EndedJob{&shell, std::string(event), payload},
                             [](gpointer ended) { delete static_cast<EndedJob*>(ended); });
}

}  // namespace velmora::gtk
