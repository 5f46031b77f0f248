// The yardstick for the shell's figures: the plainest WebKitGTK window that
// shows a page, with nothing of the application's own (no bridge, no tray, no
// private scheme, WebKit's default settings unless told otherwise).
//
//   bare-window PAGE.html [--hw never|always|on-demand] [--cache viewer|browser]
//
// For the benchmark it also lets WebKitWebDriver in, and the page may post
// `burst` a count: a background thread then sends that many events to the
// page's `window.__bench_event`, one script each, the way a window without a
// batching bridge would.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;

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
      auto* script = new std::string("window.__bench_event({event:'burst',payload:{seq:" + std::to_string(i) + "}})");
      g_idle_add(send_event, script);
    }
  }).detach();
}

WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), nullptr);
}

void on_close(WebKitWebView*, gpointer) { gtk_widget_destroy(g_window); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare-window PAGE.html [--hw never|always|on-demand] [--cache viewer|browser]\n");
    return 2;
  }
  g_set_prgname("bare-window");
  gtk_init(nullptr, nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSettings* settings = webkit_settings_new();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--hw") {
      webkit_settings_set_hardware_acceleration_policy(
          settings, value == "never"    ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                    : value == "always" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                        : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    } else if (flag == "--cache") {
      webkit_web_context_set_cache_model(
          context, value == "viewer" ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER : WEBKIT_CACHE_MODEL_WEB_BROWSER);
    }
  }
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), nullptr);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::burst", G_CALLBACK(on_burst), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "burst");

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
  gtk_main();
  std::fflush(nullptr);
  std::_Exit(0);
}
