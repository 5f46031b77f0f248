#pragma once
// The program's command line: the terminal's conventions, answered before any
// display or session bus is touched.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

enum class StartAction { run, help, version, usage_error };

struct CommandLine {
  StartAction action = StartAction::run;
  std::string error;  // for usage_error: what was wrong, ready to show
};

// The arguments after the program's name. An unknown option or any other
// argument is a usage error; otherwise --help wins over --version.
[[nodiscard]] CommandLine read_command_line(std::span<const char* const> args);

[[nodiscard]] std::string usage_text();
[[nodiscard]] std::string version_text();

// Exit status of a usage error, as the shell's own utilities use it.
inline constexpr int EXIT_USAGE = 2;

// Prints the answer of a command line that does not start the application and
// returns its exit status; nothing when the application should start.
[[nodiscard]] std::optional<int> answer_command_line(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace velmora
