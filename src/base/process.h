#pragma once
// Running child processes: one spawn helper that every program start uses.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/lines.h"
#include "base/result.h"

namespace velmora {

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  // argv[0] is looked up through PATH unless it holds a slash.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the application's.
  std::string cwd;
  // Variables set (or replaced) on top of the environment children start
  // from (keep_start_environment).
  EnvAdditions env;
  // Descriptors for the child's standard streams; -1 inherits the application's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The secondary side of a pseudo-terminal: the child starts a new session
  // and opens it as its controlling terminal and standard output (stdout_fd
  // is then not used). Empty: no new session.
  std::string terminal;
};

// Starts the child with posix_spawn; a failed exec comes back as the system's
// text. The child starts clean, whatever the application inherited or
// libraries opened: every signal at its default disposition, none blocked,
// and no descriptor but its three standard streams.
[[nodiscard]] Result<pid_t> spawn_process(const SpawnOptions& options);

// Waits for the child; the raw wait status, or the system's text.
[[nodiscard]] Result<int> wait_process(pid_t pid);

// The exit status of a raw wait status; a child ended by a signal counts as
// 128 + the signal's number, as shells report it.
int exit_status_of(int wait_status);

// Runs the child to its end; true when it started and exited with status 0.
bool run_quietly_ok(const SpawnOptions& options);

// Reaps the child on a detached thread, so a started-and-forgotten process
// leaves no zombie and the caller does not wait.
void reap_in_background(pid_t pid);

// Keeps the environment the program was started with, less the variables
// named in `leave_out`, as the one its children start from: what the program
// later sets in its own environment for itself and its libraries stays its
// own. Call before the program changes its environment, and before any thread
// exists; without it children start from the program's environment as it is.
void keep_start_environment(std::span<const char* const> leave_out);

// The environment children start from with the additions applied, as
// "KEY=value" entries.
std::vector<std::string> environment_with(const EnvAdditions& env);

// A started child whose output is read from `output`.
struct OutputChild {
  pid_t pid = -1;
  OwnedFd output;
};

// Where a streamed child writes: a pipe, or a pseudo-terminal so that the
// programs it runs write line by line as they would to a user.
enum class Output { pipe, terminal };

// Starts the child with a pipe as its standard output and the null device as
// its standard error; standard input inherited. Sets the options' streams.
[[nodiscard]] Result<OutputChild> spawn_on_pipe(SpawnOptions& options);

// The same with a pseudo-terminal as its standard output; chosen per platform
// by the build (terminal_linux.cpp, terminal_macos.cpp).
[[nodiscard]] Result<OutputChild> spawn_on_terminal(SpawnOptions& options);

// `script -q /dev/null ARGV…`: where the system's script utility takes the
// command as separate arguments (macOS), it gives a child its pseudo-terminal.
std::vector<std::string> script_utility_argv(std::vector<std::string> argv);

// Runs the child to its end, handing each line of its output, at most `keep`
// bytes of it, to on_line as it arrives (see stream_lines); its exit status,
// or the system's text when it could not be started or waited for. The values
// of options.env are wiped once the child has its own copy: they may carry a
// token.
[[nodiscard]] Result<int> run_streaming(SpawnOptions options, Output output, size_t keep, const KeptLineSink& on_line);

}  // namespace velmora
