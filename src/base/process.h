#pragma once
// Running child processes: one helper that every subsystem uses.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora {

struct SpawnOptions {
  // argv[0] is looked up through PATH unless it holds a slash.
  std::vector<std::string> argv;
  // Working directory of the child; empty keeps the application's.
  std::string cwd;
  // Variables set (or replaced) on top of the application's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Descriptors for the child's standard streams; -1 inherits the application's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// A pipe whose two ends are close-on-exec; the error is the system's text.
// Atomic where pipe2 exists, so no child started meanwhile inherits an end.
[[nodiscard]] Status open_pipe(int fds[2]);

// Starts the child with posix_spawn; a failed exec comes back as the system's
// text. The child starts clean, whatever the application inherited or
// libraries opened: every signal at its default disposition, none blocked,
// and no descriptor but its three standard streams.
[[nodiscard]] Result<pid_t> spawn_process(const SpawnOptions& options);

// Waits for the child; the raw wait status, or the system's text.
[[nodiscard]] Result<int> wait_process(pid_t pid);

// Runs the child to its end; true when it started and exited with status 0.
bool run_quietly_ok(const SpawnOptions& options);

// Reaps the child on a detached thread, so a started-and-forgotten process
// leaves no zombie and the caller does not wait.
void reap_in_background(pid_t pid);

// The application's environment with the additions applied, as "KEY=value" entries.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace velmora
