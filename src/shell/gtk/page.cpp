// The web view and everything between it and the native side: the page files
// served from memory, the bridge's command channel, and event delivery.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/events.h"
#include "base/os.h"
#include "base/secret.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/quirks.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

// Above this many bytes of queued events a new batch begins, so that a flood
// of install lines reaches the page as several quick deliveries rather than
// one long one that would hold up input and painting: about 1,000 log lines
// or 3,000 small events, a few milliseconds of the page's time even with
// scripts interpreted.
constexpr size_t BATCH_BYTES = 64 * 1024;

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

// Whether the URI names one of the page's files, by their names built into
// the executable.
bool is_page_file(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view name = page_file_name(uri);
  if (name.empty() || name == "/") return false;
  return g_resources_get_info((std::string(RESOURCE_PAGE) + std::string(name)).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                              nullptr, nullptr, nullptr) != FALSE;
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
  if (is_page_file(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The answer travels as JSON text, parsed by the bridge script in the page:
// {ok, value} or {ok, error}, which it turns into the promise's value or
// rejection.
void reply(WebKitUserMessage* message, const Result<Json>& answer) {
  const std::string text = answer ? R"({"ok":true,"value":)" + wire_text(*answer) + "}"
                                  : R"({"ok":false,"error":)" + wire_text(Json(answer.error())) + "}";
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(ANSWER_MESSAGE, g_variant_new_bytestring(text.c_str())));
}

// Once a call is answered its argument strings go: the command keeps its own
// copy of what it needs, a password as a Secret. The page and the web view
// hold their own copies of what the page sent, out of this program's reach.
void wipe_arguments(Json& args) {
  if (!args.is_object()) return;
  for (Json& value : args) {
    if (value.is_string()) wipe(value.get_ref<std::string&>());
  }
}

// The status read runs `kill` and waits for it, and reads config.yaml: it is
// answered from a worker thread, so that the window never waits for it. The
// page asks for it every few seconds, and first while it is being shown. It
// reads files and the session alone, and the page sends one call at a time.
constexpr std::string_view STATUS_COMMAND = "agent_status";

struct StatusCall {
  Shell* shell;
  WebKitUserMessage* message;  // referenced until answered
  Json args;
  std::optional<Result<Json>> answer;
};

void read_status(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* call = static_cast<StatusCall*>(data);
  call->answer = answer_page_call(*call->shell, STATUS_COMMAND, call->args);
  g_task_return_boolean(task, TRUE);
}

void on_status_read(GObject*, GAsyncResult* result, gpointer) {
  const auto* call = static_cast<const StatusCall*>(g_task_get_task_data(G_TASK(result)));
  reply(call->message, *call->answer);
}

void answer_status_call(Shell& shell, WebKitUserMessage* message, Json args) {
  auto* call = new StatusCall{&shell, WEBKIT_USER_MESSAGE(g_object_ref(message)), std::move(args), std::nullopt};
  GTask* task = g_task_new(nullptr, nullptr, on_status_read, nullptr);
  g_task_set_task_data(task, call, [](gpointer data) {
    auto* done = static_cast<StatusCall*>(data);
    g_object_unref(done->message);
    delete done;
  });
  g_task_run_in_thread(task, read_status);
  g_object_unref(task);
}

// One command call of the page, a message from the web process that shows
// it: the calling document's URL, and the arguments' JSON text, a line break
// and the command's name (any text, line breaks included). Only a call from
// this window's view, from a document that is one of the page's files while
// the view shows one, is taken; anything else is left unhandled, which WebKit
// answers as such, and nothing runs.
//
// The call travels as a message rather than as a script message: receiving
// a script message, or answering one, makes WebKit start a JavaScript engine
// in this process, several MiB for nothing else.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (view != shell.view || g_strcmp0(webkit_user_message_get_name(message), CALL_MESSAGE) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!is_page_file(webkit_web_view_get_uri(view)) || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(CALL_TYPE))) {
    return FALSE;
  }
  const char* document = nullptr;
  g_variant_get_child(parameters, 0, "&s", &document);
  if (!is_page_file(document)) return FALSE;
  GVariant* body = g_variant_get_child_value(parameters, 1);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(body, &size, 1));
  const std::string_view text(bytes, size);
  const size_t args_end = std::min(text.find('\n'), text.size());
  const std::string name(args_end < text.size() ? text.substr(args_end + 1) : std::string_view());
  // However deep the text, the value is not (nor any copy of it); what is not
  // JSON text counts as no arguments.
  Json args = parse_call_text(text.substr(0, args_end));
  if (args.is_discarded()) args = nullptr;
  g_variant_unref(body);

  if (name == STATUS_COMMAND) {
    answer_status_call(shell, message, std::move(args));
    return TRUE;
  }
  const Result<Json> answer = answer_page_call(shell, name, args);
  wipe_arguments(args);
  reply(message, answer);
  return TRUE;
}

gboolean deliver_events(gpointer data);

void on_events_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  // A listener's failure stays in the page; nothing to do with it here.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  EventQueue& queue = static_cast<Shell*>(data)->shared->events;
  {
    std::lock_guard lock(queue.mutex);
    queue.bytes -= queue.in_flight;
    queue.in_flight = 0;
  }
  queue.room.notify_all();
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_events, data, nullptr);
}

// The page's side of a delivery. The batch travels as an argument holding
// JSON text rather than as script source: JSON.parse reads it in native code,
// much faster than the script parser reads a literal, and it stays fast when
// scripts run without a JIT.
constexpr const char* DELIVER_BATCH = "window.__velmora_deliver && window.__velmora_deliver(JSON.parse(batch));";

// Hands the oldest batch of queued events to the page. The next batch waits
// until this one has run, so the page is never flooded with work it cannot
// keep up with and input and painting get their turns.
gboolean deliver_events(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  EventQueue& queue = shell.shared->events;
  std::string batch;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.batches.empty()) {
      queue.busy = false;
      return G_SOURCE_REMOVE;
    }
    if (shell.view == nullptr) {
      // The window is gone: nobody listens any more, and nobody may wait.
      queue.batches.clear();
      queue.bytes = 0;
      queue.busy = false;
      queue.closed = true;
      queue.room.notify_all();
      return G_SOURCE_REMOVE;
    }
    batch = std::move(queue.batches.front());
    queue.batches.pop_front();
    queue.in_flight = batch.size();
  }
  batch.append("]]");
  // Handed over as it is, not copied and checked again: the text is UTF-8
  // (the serialiser replaces what is not) and ends in the string's own
  // terminator, as the bytes of a GVariant string must.
  auto* text = new std::string(std::move(batch));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->c_str(), text->size() + 1, [](gpointer owned) { delete static_cast<std::string*>(owned); }, text);
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE));
  g_bytes_unref(bytes);
  webkit_web_view_call_async_javascript_function(shell.view, DELIVER_BATCH, -1, g_variant_dict_end(&arguments),
                                                 nullptr, nullptr, nullptr, on_events_delivered, &shell);
  return G_SOURCE_REMOVE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window != nullptr) gtk_widget_destroy(GTK_WIDGET(shell.window));
}

void on_view_destroy(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->view = nullptr; }

// WebKit's content blocker refuses every load but the page's own scheme:
// fetches, images, sockets and frames to anywhere else never leave the view.
constexpr const char* PAGE_ONLY_RULES =
    R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^velmora:"},"action":{"type":"ignore-previous-rules"}}])";

struct FilterJob {
  Shell* shell;
  std::string dir;  // where WebKit compiles the rules; emptied once they are in memory
};

void remove_dir(const std::string& dir) {
  if (GDir* entries = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(entries)) ::unlink((dir + "/" + name).c_str());
    g_dir_close(entries);
  }
  ::rmdir(dir.c_str());
}

void on_filter_compiled(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FilterJob> job(static_cast<FilterJob*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  g_object_unref(store);
  // The compiled rules stay mapped by WebKit; the file itself is not needed again.
  remove_dir(job->dir);
  Shell& shell = *job->shell;
  shell.filter_dir.clear();
  if (filter == nullptr) {
    shell.filter_error = error != nullptr ? error->message : "no filter";
    g_clear_error(&error);
    // Before the window exists the start reports it, before showing anything.
    if (shell.window != nullptr) setup_failed(shell, "confining the page", shell.filter_error);
    return;
  }
  shell.page_filter = filter;
  load_page(shell);
}

}  // namespace

WebKitWebContext* create_web_context(Shell& shell) {
  // The application keeps nothing between runs: no cookies, caches or storage on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(PAGE_SCHEME).c_str(), serve_page_file, nullptr,
                                         nullptr);
  // A secure context, so the page may use the clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(PAGE_SCHEME).c_str());
  // WebKit loads every module in this folder into the page's web process.
  const std::string channel = beside_executable(VELMORA_PAGE_CHANNEL_DIR);
  const std::string module = channel + "/" + VELMORA_PAGE_CHANNEL_MODULE;
  if (::access(module.c_str(), R_OK) != 0) {
    shell.channel_error = module + ": " + os_error_text(errno);
  }
  confine_web_processes(shell, context, channel);
  webkit_web_context_set_web_extensions_directory(context, channel.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, page_file_names());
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
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &shell);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), &shell);
  return view;
}

bool queue_event(Shell& shell, std::string_view event, const Json& payload) {
  // Serialised once, outside the lock, as the start of a run: `["name",[`
  // and the payload, the head put in front within the text's own spare room
  // so a giant line is not copied again on its way into the queue. The next
  // event of the same name adds only `,payload` to the run.
  std::string name = wire_text(Json(event));
  std::string entry = wire_text(payload);
  entry.insert(0, "[" + name + ",[");
  const size_t head = name.size() + 3;

  EventQueue& queue = shell.shared->events;
  bool schedule = false;
  {
    std::unique_lock lock(queue.mutex);
    if (std::this_thread::get_id() != shell.shared->main_thread) {
      queue.room.wait(lock, [&] {
        return queue.closed || queue.bytes == 0 || queue.bytes + entry.size() <= EVENT_QUEUE_BYTES;
      });
    }
    if (queue.closed) return false;
    if (queue.batches.empty() || queue.batches.back().size() >= BATCH_BYTES) {
      // Room for the whole batch at once, unless this one event fills it.
      if (entry.size() < BATCH_BYTES) entry.reserve(BATCH_BYTES + BATCH_BYTES / 8);
      queue.bytes += entry.size();
      queue.batches.push_back(std::move(entry));  // closed when it is taken
      queue.run_name = std::move(name);
    } else if (queue.run_name == name) {
      const std::string_view tail = std::string_view(entry).substr(head);
      queue.bytes += 1 + tail.size();
      queue.batches.back().push_back(',');
      queue.batches.back().append(tail);
    } else {
      const std::string_view tail = std::string_view(entry).substr(1);
      queue.bytes += 2 + tail.size();
      queue.batches.back().append("],");
      queue.batches.back().append(tail);
      queue.run_name = std::move(name);
    }
    if (!queue.busy) {
      queue.busy = true;
      schedule = true;
    }
  }
  // One hop to the main loop for however many events arrive meanwhile; below
  // input and painting, so a flood of events never starves the window.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, deliver_events, &shell, nullptr);
  return true;
}

void start_page_filter(Shell& shell) {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/velmora-filter-XXXXXX";
  if (g_mkdtemp_full(dir.data(), 0700) == nullptr) {
    shell.filter_error = "could not create " + dir + ": " + os_error_text(errno);
    return;
  }
  shell.filter_dir = dir;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  GBytes* rules = g_bytes_new_static(PAGE_ONLY_RULES, std::strlen(PAGE_ONLY_RULES));
  webkit_user_content_filter_store_save(store, "page-only", rules, nullptr, on_filter_compiled,
                                        new FilterJob{&shell, std::move(dir)});
  g_bytes_unref(rules);
}

bool page_setup_failed(Shell& shell) {
  if (!shell.channel_error.empty()) {
    setup_failed(shell, "loading the page's command channel", shell.channel_error);
    return true;
  }
  if (shell.filter_error.empty()) return false;
  setup_failed(shell, "confining the page", shell.filter_error);
  return true;
}

void load_page(Shell& shell) {
  if (shell.view == nullptr || shell.page_filter == nullptr) return;
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(shell.view), shell.page_filter);
  webkit_user_content_filter_unref(shell.page_filter);
  shell.page_filter = nullptr;
  webkit_web_view_load_uri(shell.view, PAGE_URI);
}

void wait_page_filter(Shell& shell) {
  // The compile's answer removes its folder: a compile still running would
  // write into it after any removal here.
  while (!shell.filter_dir.empty()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace velmora::gtk
