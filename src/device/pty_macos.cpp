// macOS: the system's script utility gives the install run its
// pseudo-terminal and copies what the terminal shows into a pipe.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os.h"
#include "base/process.h"
#include "device/runner.h"

namespace velmora {

Result<OutputChild> start_on_terminal(const std::string& shell_text, const EnvAdditions& env) {
  int out[2];
  if (::pipe(out) != 0) return fail(os_error_text(errno));
  // macOS has no pipe2: set close-on-exec at once.
  ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(os_error_text(err));
  }
  SpawnOptions options;
  options.argv = script_install_argv(shell_text);
  options.env = env;
  options.stdout_fd = out[1];
  options.stderr_fd = null_fd;
  auto pid = spawn_process(options);
  ::close(out[1]);
  ::close(null_fd);
  if (!pid) {
    ::close(out[0]);
    return fail(pid.error());
  }
  return OutputChild{*pid, out[0]};
}

}  // namespace velmora
