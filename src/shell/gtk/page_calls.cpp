// The page's command calls: each arrives as a message from the page's web
// process, runs through the command table and is answered with the result.

#include <optional>
#include <string>
#include <string_view>

#include "app/call.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

// Answers the call with the answer's text, which the bridge script in the
// page parses; the call's arguments are wiped.
void reply(WebKitUserMessage* message, Call& call, const Result<Json>& answer) {
  const std::string text = answer_call(call, answer);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(ANSWER_MESSAGE, g_variant_new_bytestring(text.c_str())));
}

// The status read runs `kill` and waits for it, and reads config.yaml: it is
// answered from a worker thread, so that the window never waits for it. The
// page asks for it every few seconds, and first while it is being shown. It
// reads files and the session alone, and the page sends one call at a time.
constexpr std::string_view STATUS_COMMAND = "agent_status";

struct StatusCall {
  Shell* shell;
  WebKitUserMessage* message;  // referenced until answered
  Call call;
  std::optional<Result<Json>> answer;
};

void read_status(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* status = static_cast<StatusCall*>(data);
  status->answer = answer_page_call(*status->shell, status->call.name, status->call.args);
  g_task_return_boolean(task, TRUE);
}

void on_status_read(GObject*, GAsyncResult* result, gpointer) {
  auto* status = static_cast<StatusCall*>(g_task_get_task_data(G_TASK(result)));
  reply(status->message, status->call, *status->answer);
}

void answer_status_call(Shell& shell, WebKitUserMessage* message, Call call) {
  auto* status = new StatusCall{&shell, WEBKIT_USER_MESSAGE(g_object_ref(message)), std::move(call), std::nullopt};
  GTask* task = g_task_new(nullptr, nullptr, on_status_read, nullptr);
  g_task_set_task_data(task, status, [](gpointer data) {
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
  Call call = decode_call(std::string_view(bytes, size));
  g_variant_unref(body);

  if (call.name == STATUS_COMMAND) {
    answer_status_call(shell, message, std::move(call));
    return TRUE;
  }
  const Result<Json> answer = answer_page_call(shell, call.name, call.args);
  reply(message, call, answer);
  return TRUE;
}

}  // namespace

void take_page_calls(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &shell);
}

}  // namespace velmora::gtk
