// Runs the real command handler with no window: one JSON object per input
// line, one compact JSON object per output line. Test support: every native
// command and event can be exercised exactly as the page would.
//
// In:  {"call":TEXT}  TEXT is a page call's text exactly as the page sends
//                     it: the argument object's JSON text, a line break, the
//                     command's name ("null\nagent_status").
//      {"tray":ID}    the tray menu item ID chosen.
// Out: {"answer":ANSWER}          ANSWER is the page's answer text verbatim:
//                                 {"ok":true,"value":…} or {"ok":false,"error":…}
//      {"event":NAME,"payload":…}  each event, as it is emitted
//      {"error":TEXT}             a line that is neither of the above
// Each command runs to its end on the reading thread, wherever the window
// would run it, so the answers come in input order; a tray line has none.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/call.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/tray_menu.h"
#include "base/secret.h"

namespace {

using velmora::Json;
using velmora::wire_text;

std::mutex OUT_MUTEX;

void write_line(const std::string& line) {
  std::lock_guard lock(OUT_MUTEX);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Ends at once: background jobs are not waited for, as in the application.
[[noreturn]] void end_now(int status) {
  std::lock_guard lock(OUT_MUTEX);
  std::fflush(stdout);
  std::_Exit(status);
}

std::string error_line(const std::string& text) { return wire_text(Json{{"error", text}}); }

// The line to print for one input line; none for a tray line.
std::optional<std::string> answer_to(const velmora::AppHandle& app, Json& msg) {
  if (msg.is_discarded() || !msg.is_object()) return error_line("malformed line: expected one JSON object");
  if (auto tray = msg.find("tray"); tray != msg.end()) {
    if (!tray->is_string()) return error_line("malformed line: tray needs a string id");
    velmora::handle_tray(app, tray->get<std::string>());
    return std::nullopt;
  }
  auto text = msg.find("call");
  if (text == msg.end() || !text->is_string()) return error_line("malformed line: expected \"call\" or \"tray\"");
  velmora::Call call = velmora::decode_call(text->get_ref<const std::string&>());
  // A sign-in's text holds the password: the line's copy of it goes too.
  velmora::wipe(text->get_ref<std::string&>());
  const auto answer = velmora::handle_command(app, call.name, call.args);
  return R"({"answer":)" + velmora::answer_call(call, answer) + "}";
}

// The line's bytes are wiped once read, before anything is answered.
void handle_line(const velmora::AppHandle& app, char* line, size_t size) {
  Json msg = velmora::parse_call_text(std::string_view(line, size));
  velmora::wipe_bytes(line, size);
  const std::optional<std::string> answer = answer_to(app, msg);
  if (answer) write_line(*answer);
}

}  // namespace

int main() {
  auto ops = std::make_shared<velmora::AppOps>();
  // Called from the job threads. The payload is written out in pieces, so a
  // giant install line is not copied once more here; writing blocks while
  // the reader is behind, and so holds the job and its child.
  ops->emit = [](std::string_view event, const Json& payload) {
    const std::string head = R"({"event":)" + wire_text(Json(event)) + R"(,"payload":)";
    const std::string text = wire_text(payload);
    std::lock_guard lock(OUT_MUTEX);
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputs("}\n", stdout);
    std::fflush(stdout);
    return true;
  };
  ops->show_window = [](std::string_view) { return false; };
  ops->exit = [](int status) { end_now(status); };
  const velmora::AppHandle app{ops};

  // Input is read in blocks into `pending`, which grows through a wiping
  // allocator; the block and each handled line are wiped at once, so a line's
  // text (a password among it) is left nowhere.
  velmora::WipedString pending;
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t searched = pending.size();
    pending.append(block, static_cast<size_t>(n));
    velmora::wipe_bytes(block, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t lf = pending.find('\n', searched); lf != std::string::npos; lf = pending.find('\n', from)) {
      handle_line(app, pending.data() + from, lf - from);
      from = lf + 1;
    }
    if (from == 0) continue;
    const size_t before = pending.size();
    pending.erase(0, from);
    velmora::wipe_bytes(pending.data() + pending.size(), before - pending.size());
  }
  // The last line needs no line break.
  if (!pending.empty()) handle_line(app, pending.data(), pending.size());
  velmora::wipe(pending);
  end_now(0);
}
