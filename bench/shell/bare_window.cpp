// The yardstick for the shell's figures: the plainest WebKitGTK window that
// shows the control panel's page, with nothing of the application's own (no
// command bridge, no tray, no private scheme, no single instance).
//
//   bare-window PAGE.html [--like-app] [--sandbox] [--status JSON] [--agent DIR]
//
// --sandbox puts its web process in WebKit's sandbox, with the page's folder
// in it read-only, as the application's is where bwrap can make one.
//
// --like-app gives the window the application's web settings (the same
// context, cache model, view settings and rendering quirks, compiled from the
// application's own source), so the two differ only in what the application
// adds. The page gets a stand-in bridge: `agent_status` answers --status, every
// other command null, and `listen` registers handlers that the event burst
// below reaches.
//
// --agent DIR gives it the work a live agent asks of any window that shows its
// state, in its plainest form and with no channel to the page: every 4 s, the
// page's polling rate, it reads DIR's config.yaml and pid files and runs the
// system `kill -0` for the first pid that parses, as the application's status
// read does. Without it the floor for idle CPU would leave out work the
// feature requires.
//
// For the benchmark it also lets WebKitWebDriver in, and the page may post
// `burst` a count: a background thread then sends that many `__test_burst`
// events to the page, one script each, the way a window without a batching
// bridge would.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "shell/gtk/display.h"
#include "shell/gtk/quirks.h"

namespace {

GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;

constexpr const char* STAND_IN_BRIDGE = R"((() => {
  const listeners = new Map();
  const status = JSON.parse(%STATUS%);
  window.__BRIDGE__ = Object.freeze({
    invoke: (name) => Promise.resolve(name === "agent_status" ? status : null),
    listen: (name, handler) => {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return Promise.resolve(() => {});
    },
    listenLines: () => Promise.resolve(() => {}),
  });
  window.__bench_event = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
})();)";

gboolean send_event(gpointer data) {
  auto* script = static_cast<std::string*>(data);
  if (g_view != nullptr) {
    webkit_web_view_evaluate_javascript(g_view, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  delete script;
  return G_SOURCE_REMOVE;
}

void on_burst(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  const long count = jsc_value_to_int32(webkit_javascript_result_get_js_value(message));
  std::thread([count] {
    for (long i = 0; i < count; ++i) {
      auto* script = new std::string("window.__bench_event('__test_burst',{thread:0,seq:" + std::to_string(i) + "})");
      g_idle_add(send_event, script);
    }
  }).detach();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The status read: the config and both pid files read, `kill -0` run for the
// first pid there is and waited for (the application stops at the first live
// one, which with a live agent is the first).
gboolean read_agent_status(gpointer data) {
  const auto* dir = static_cast<const std::string*>(data);
  (void)read_file(*dir + "/config.yaml");
  for (const char* name : {"/agent.pid", "/gateway.pid"}) {
    const long pid = std::strtol(read_file(*dir + name).c_str(), nullptr, 10);
    if (pid <= 0) continue;
    const std::string arg = std::to_string(pid);
    char* argv[] = {const_cast<char*>("kill"), const_cast<char*>("-0"), const_cast<char*>(arg.c_str()), nullptr};
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, "kill", nullptr, nullptr, argv, environ) == 0) waitpid(child, &status, 0);
    break;
  }
  return G_SOURCE_CONTINUE;
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

void on_close(WebKitWebView*, gpointer) { gtk_widget_destroy(g_window); }

std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare-window PAGE.html [--like-app] [--status JSON] [--agent DIR]\n");
    return 2;
  }
  bool like_app = false;
  bool sandbox = false;
  std::string status = "{}";
  std::string agent;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--like-app") {
      like_app = true;
    } else if (flag == "--sandbox") {
      sandbox = true;
    } else if (flag == "--status" && i + 1 < argc) {
      status = argv[++i];
    } else if (flag == "--agent" && i + 1 < argc) {
      agent = argv[++i];
    }
  }
  if (like_app) velmora::gtk::apply_environment_quirks();
  g_set_prgname("bare-window");
  if (like_app ? !velmora::gtk::open_display() : !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare-window: cannot open the display\n");
    return 1;
  }

  WebKitWebContext* context = like_app ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  if (sandbox) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    char* folder = g_path_get_dirname(argv[1]);
    webkit_web_context_add_path_to_sandbox(context, folder, TRUE);
    g_free(folder);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (like_app) {
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    velmora::gtk::apply_rendering_quirks(settings);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
  }
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), nullptr);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::burst", G_CALLBACK(on_burst), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "burst");
  std::string bridge = STAND_IN_BRIDGE;
  bridge.replace(bridge.find("%STATUS%"), 8, js_string(status));
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                        "user-content-manager", content, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
  g_signal_connect(g_view, "close", G_CALLBACK(on_close), nullptr);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 440, 660);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));

  char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
  webkit_web_view_load_uri(g_view, uri);
  g_free(uri);
  gtk_widget_show_all(g_window);
  if (!agent.empty()) g_timeout_add(4000, read_agent_status, &agent);
  gtk_main();
  std::fflush(nullptr);
  std::_Exit(0);
}
