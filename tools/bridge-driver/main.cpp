// Runs the real command handler with no window: one JSON object per input
// line, one compact JSON object per output line. Test support: every native
// command and event can be exercised exactly as the page would.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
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

// A sign-in line carries a password: once the call is answered, its argument
// strings go. The command keeps its own copy.
void wipe_arguments(Json& args) {
  if (!args.is_object()) return;
  for (Json& value : args) {
    if (value.is_string()) velmora::wipe(value.get_ref<std::string&>());
  }
}

void handle_line(const velmora::AppHandle& app, const std::string& line) {
  Json msg = Json::parse(line, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    write_line(error_line("malformed line: expected one JSON object"));
    return;
  }
  if (auto tray = msg.find("tray"); tray != msg.end()) {
    if (!tray->is_string()) {
      write_line(error_line("malformed line: tray needs a string id"));
      return;
    }
    velmora::handle_tray(app, tray->get<std::string>());
    return;
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    write_line(error_line("malformed line: expected \"cmd\" or \"tray\""));
    return;
  }
  const std::string name = cmd->get<std::string>();
  // Bound, never copied: copying a JSON value recurses once per level of
  // nesting, and a line may nest as deep as it likes.
  static const Json NO_ARGS = nullptr;
  auto args_it = msg.find("args");
  const Json& args = args_it == msg.end() ? NO_ARGS : *args_it;
  const auto answer = velmora::handle_command(app, name, args);
  if (args_it != msg.end()) wipe_arguments(*args_it);
  write_line(answer ? R"({"result":)" + velmora::wire_text(*answer) + "}" : error_line(answer.error()));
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

  // Input is read without a buffer of stdio's own, so a line's text lives only
  // in `line`, which is wiped after each call; room up front keeps an ordinary
  // line from leaving copies behind as the string grows.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  std::string line;
  line.reserve(4096);
  while (std::getline(std::cin, line)) {
    handle_line(app, line);
    velmora::wipe_bytes(line.data(), line.capacity());
  }
  end_now(0);
}
