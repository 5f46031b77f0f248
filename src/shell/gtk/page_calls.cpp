// The page's command calls: each arrives as a message from the page's web
// process, runs through the command table and is answered with the result.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/events.h"
#include "base/secret.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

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

}  // namespace

void take_page_calls(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &shell);
}

}  // namespace velmora::gtk
