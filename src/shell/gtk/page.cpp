// The web view and its context: the page files served from memory under the
// page's own scheme, and the navigation policy that keeps the view on them.
// The page's command calls (page_calls.cpp), its events (page_events.cpp) and
// its content filter (page_filter.cpp) live beside this file.

#include "shell/gtk/page.h"

#include <gtk/gtk-a11y.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/os.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/page_calls.h"
#include "shell/gtk/quirks.h"
#include "shell/gtk/sandbox.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

const char* content_type_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Serves velmora://app/<name> from the files built into the executable.
void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  GBytes* bytes = nullptr;
  if (uri != nullptr && path != nullptr && is_page_uri(uri) && std::string_view(path) != "/") {
    const std::string name = std::string(RESOURCE_PAGE) + path;
    bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (bytes == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: no such page file", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The names of the page's files, "/index.html" and the rest, for the page's
// web process.
GVariant* page_file_names() {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
  if (char** children = g_resources_enumerate_children(RESOURCE_PAGE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
    for (char** child = children; *child != nullptr; ++child) {
      g_variant_builder_add(&names, "s", (std::string("/") + *child).c_str());
    }
    g_strfreev(children);
  }
  return g_variant_builder_end(&names);
}

// The page may show only its own files: every other navigation (a link, a
// dropped file, a script setting location, a name of the page's origin that
// is no page file, for which WebKit would show its error page) is refused
// before it loads, and no new windows.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_embedded_page_file(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window != nullptr) gtk_widget_destroy(GTK_WIDGET(shell.window));
}

void on_view_destroy(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->view = nullptr; }

}  // namespace

bool is_embedded_page_file(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view name = page_file_name(uri);
  if (name.empty() || name == "/") return false;
  return g_resources_get_info((std::string(RESOURCE_PAGE) + std::string(name)).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                              nullptr, nullptr, nullptr) != FALSE;
}

WebKitWebContext* create_web_context(Shell& shell) {
  // The application keeps nothing between runs: no cookies, caches or storage on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(PAGE_SCHEME).c_str(), serve_page_file, nullptr, nullptr);
  // A secure context, so the page may use the clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(PAGE_SCHEME).c_str());
  // WebKit loads every module in this folder into the page's web process.
  const std::string channel = beside_executable(VELMORA_PAGE_CHANNEL_DIR);
  const std::string module = channel + "/" + VELMORA_PAGE_CHANNEL_MODULE;
  if (::access(module.c_str(), R_OK) != 0) {
    shell.start.channel_error = module + ": " + os_error_text(errno);
  }
  confine_web_processes(shell, context, channel);
  webkit_web_context_set_web_extensions_directory(context, channel.c_str());
  GVariant* names = g_variant_ref_sink(page_file_names());
  webkit_web_context_set_web_extensions_initialization_user_data(context, names);
  g_variant_unref(names);
  allow_automation(shell, context);
  return context;
}

WebKitWebView* create_page_view(Shell& shell) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GBytes* source = g_resources_lookup_data(RESOURCE_BRIDGE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  const std::string script(static_cast<const char*>(g_bytes_get_data(source, nullptr)), g_bytes_get_size(source));
  g_bytes_unref(source);
  const std::string allow = std::string(PAGE_ORIGIN) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  apply_rendering_quirks(settings);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            shell.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
  take_page_calls(shell, view);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), &shell);
  return view;
}

namespace {

// WebKit's accessible for the view (the socket that holds the page's own
// tree) reports no state but focus: a screen reader calls the window
// "grayed" (disabled) each time focus comes back to the view, after a dialog
// or a menu. It says what the widget is: enabled, sensitive, showing and
// visible as the view is. The class is WebKit's own and serves this one view.
// Can go when WebKit's accessible for the view reports those states itself.
AtkStateSet* (*VIEW_STATES_OF_WEBKIT)(AtkObject*) = nullptr;
GtkWidget* STATED_VIEW = nullptr;  // the view whose accessible this is; null once destroyed

AtkStateSet* view_states(AtkObject* accessible) {
  AtkStateSet* states = VIEW_STATES_OF_WEBKIT(accessible);
  GtkWidget* view = STATED_VIEW;
  if (view == nullptr || atk_state_set_contains_state(states, ATK_STATE_DEFUNCT)) return states;
  if (gtk_widget_is_sensitive(view)) {
    atk_state_set_add_state(states, ATK_STATE_ENABLED);
    atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
  }
  if (gtk_widget_get_visible(view)) atk_state_set_add_state(states, ATK_STATE_VISIBLE);
  if (gtk_widget_get_mapped(view)) atk_state_set_add_state(states, ATK_STATE_SHOWING);
  if (gtk_widget_get_can_focus(view)) atk_state_set_add_state(states, ATK_STATE_FOCUSABLE);
  return states;
}

}  // namespace

void state_view_accessible(WebKitWebView* view) {
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(view));
  if (accessible == nullptr || GTK_IS_WIDGET_ACCESSIBLE(accessible)) return;
  auto* klass = ATK_OBJECT_GET_CLASS(accessible);
  if (klass->ref_state_set == view_states) return;
  STATED_VIEW = GTK_WIDGET(view);
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&STATED_VIEW));
  VIEW_STATES_OF_WEBKIT = klass->ref_state_set;
  klass->ref_state_set = view_states;
}

namespace {

// A screen reader takes every key event before the window does: GTK hands it
// over and waits for the verdict (up to half a second each) with the main
// loop stopped. Orca, acting on a key (Shift+T to a table, say), asks the
// page's web process where things lie on screen, and the web process asks
// this process, which is then stuck on the next key events (the releases),
// queued behind Orca: each waits for the other until Orca gives up after
// 0.8 s and drops the command half done (the table named, its caret never
// placed, Say All silent after it). So key events wait, in order, behind the
// work the main loop already holds, WebKit's answers to its web process among
// it, and each of those questions costs Orca at most one key's wait (the
// Orca test's table commands and Say All show it). Can go when GTK hands key
// events to assistive technology without stopping the main loop.
constexpr int KEY_PRIORITY = G_PRIORITY_HIGH_IDLE + 10;  // after WebKit's dispatches, before drawing
GQueue WAITING_KEYS = G_QUEUE_INIT;
guint KEYS_SOURCE = 0;

gboolean deliver_waiting_keys(gpointer) {
  KEYS_SOURCE = 0;
  GdkEvent* event = static_cast<GdkEvent*>(g_queue_pop_head(&WAITING_KEYS));
  if (event != nullptr) {
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  if (!g_queue_is_empty(&WAITING_KEYS)) {
    KEYS_SOURCE = g_idle_add_full(KEY_PRIORITY, deliver_waiting_keys, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Every event of the display; the others keep their place behind waiting keys.
void take_event(GdkEvent* event, gpointer) {
  const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
  if (!key && g_queue_is_empty(&WAITING_KEYS)) {
    gtk_main_do_event(event);
    return;
  }
  g_queue_push_tail(&WAITING_KEYS, gdk_event_copy(event));
  if (KEYS_SOURCE == 0) KEYS_SOURCE = g_idle_add_full(KEY_PRIORITY, deliver_waiting_keys, nullptr, nullptr);
}

}  // namespace

void defer_key_events() { gdk_event_handler_set(take_event, nullptr, nullptr); }

}  // namespace velmora::gtk
