// The page's command calls: each arrives as a message from the page's web
// process, runs through the command table on the thread the table names for
// it, and is answered with the result from the main loop.

#include "shell/gtk/page_calls.h"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "app/call.h"
#include "app/commands.h"
#include "base/secret.h"
#include "shell/gtk/automation.h"
#include "shell/gtk/background.h"
#include "shell/gtk/notify.h"
#include "shell/gtk/page.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

// The most a call's text may hold: far above any command's arguments, and a
// bound on what a page's call makes this process read.
constexpr unsigned long long CALL_TEXT_BYTES = 64ULL * 1024 * 1024;

// Answers the call with the answer's text, which the bridge script in the
// page parses; the call's arguments are wiped.
void reply(WebKitUserMessage* message, Call& call, const Result<Json>& answer) {
  const std::string text = answer_call(call, answer);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(ANSWER_MESSAGE, g_variant_new_bytestring(text.c_str())));
}

// The call's text from the file the web process made for it, which is
// emptied once read: the text may hold a password, and the file is the only
// other place it was put. Whether it was read whole.
bool read_call_file(int fd, WipedString& text) {
  struct stat about {};
  if (::fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size < 0 ||
      static_cast<unsigned long long>(about.st_size) > CALL_TEXT_BYTES) {
    return false;
  }
  text.resize(static_cast<size_t>(about.st_size));
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipe(text);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The file is the web process's; emptying it frees its pages now rather
  // than when the last descriptor closes.
  (void)::ftruncate(fd, 0);
  return true;
}

// One command call of the page, a message from the web process that shows
// it: the calling document's URL, and a file holding the arguments' JSON
// text, a line break and the command's name (any text, line breaks
// included). Only a call from this window's view, from a document that is
// one of the page's files while the view shows one, is taken; anything else is left unhandled, which WebKit
// answers as such, and nothing runs.
//
// The call travels as a message rather than as a script message: receiving
// a script message, or answering one, makes WebKit start a JavaScript engine
// in this process, several MiB for nothing else.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (view != shell.view || g_strcmp0(webkit_user_message_get_name(message), CALL_MESSAGE) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!is_embedded_page_file(webkit_web_view_get_uri(view)) || parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(CALL_TYPE))) {
    return FALSE;
  }
  const char* document = nullptr;
  g_variant_get_child(parameters, 0, "&s", &document);
  if (!is_embedded_page_file(document)) return FALSE;
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (files == nullptr || g_unix_fd_list_get_length(files) != 1) return FALSE;
  const int fd = g_unix_fd_list_get(files, 0, nullptr);
  if (fd < 0) return FALSE;
  WipedString text;
  const bool read = read_call_file(fd, text);
  ::close(fd);
  if (!read) return FALSE;
  Call call = decode_call(std::string_view(text.data(), text.size()));
  wipe(text);

  const std::uint64_t began = notice_call(shell, call.name);
  if (runs_on(call.name) == Runs::main_thread) {
    const Result<Json> answer = answer_page_call(shell, call.name, call.args);
    notice_answer(shell, call.name, began, answer);
    reply(message, call, answer);
    return TRUE;
  }
  // Answered from the main loop once the worker is done. The page sends one
  // call at a time, each once the one before is answered, so the commands
  // still run in the order of the calls.
  auto* held = WEBKIT_USER_MESSAGE(g_object_ref(message));
  run_in_background([&shell, held, began, call = std::move(call)]() mutable -> MainStep {
    Result<Json> answer = answer_page_call(shell, call.name, call.args);
    return [&shell, held, began, call = std::move(call), answer = std::move(answer)]() mutable {
      notice_answer(shell, call.name, began, answer);
      reply(held, call, answer);
      g_object_unref(held);
    };
  });
  return TRUE;
}

}  // namespace

void take_page_calls(Shell& shell, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &shell);
}

}  // namespace velmora::gtk
