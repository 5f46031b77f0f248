#include "shell/command_line.h"

namespace velmora {

namespace {

constexpr std::string_view COMMAND = "velmora-desktop";

}  // namespace

CommandLine read_command_line(std::span<const char* const> args) {
  CommandLine line;
  bool help = false;
  bool version = false;
  for (const char* arg : args) {
    const std::string_view text = arg != nullptr ? arg : "";
    if (text == "-h" || text == "--help") {
      help = true;
    } else if (text == "--version") {
      version = true;
    } else {
      line.action = StartAction::usage_error;
      line.error =
          std::string(text.starts_with('-') ? "unknown option '" : "unexpected argument '") + std::string(text) + "'";
      return line;
    }
  }
  if (help) line.action = StartAction::help;
  else if (version) line.action = StartAction::version;
  return line;
}

std::string usage_text() {
  return "Usage: velmora-desktop [OPTION]\n"
         "\n" VELMORA_DESCRIPTION
         ".\n"
         "Started without options it opens its window and its tray icon; started\n"
         "again in the same session it brings the open window forward.\n"
         "\n"
         "Options:\n"
         "  -h, --help     show this help and exit\n"
         "      --version  show the version and exit\n"
         "\n"
         "The environment it honours and the files it uses: velmora-desktop(1).\n";
}

std::string version_text() { return std::string(COMMAND) + " " VELMORA_VERSION "\n"; }

std::optional<int> answer_command_line(const CommandLine& line, std::FILE* out, std::FILE* err) {
  switch (line.action) {
    case StartAction::run:
      return std::nullopt;
    case StartAction::help:
      std::fputs(usage_text().c_str(), out);
      // Output may sit in the buffer until flushed, so a full disk can first show here and gives
      // status 1.
      return std::fflush(out) == 0 ? 0 : 1;
    case StartAction::version:
      std::fputs(version_text().c_str(), out);
      return std::fflush(out) == 0 ? 0 : 1;
    case StartAction::usage_error:
      break;
  }
  // "%.*s" takes its length as an int, hence the casts.
  std::fprintf(err, "%.*s: %s\nTry '%.*s --help' for more information.\n", static_cast<int>(COMMAND.size()),
               COMMAND.data(), line.error.c_str(), static_cast<int>(COMMAND.size()), COMMAND.data());
  return EXIT_USAGE;
}

}  // namespace velmora
