// Linux: the application opens the pseudo-terminal itself.
//
// On macOS a terminal run goes through `script -q /dev/null ARGV…`
// (terminal_macos.cpp). Linux's script utility takes its command as one string
// and hands it to the user's login shell, which would parse a shell text a
// second time; so here the child gets the terminal's secondary side as its
// controlling terminal and standard output, and the application reads the
// primary side. The terminal keeps its default modes: output post-processing
// turns each LF into CR LF, which the line reader takes apart again.

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include "base/os.h"
#include "base/process.h"

namespace velmora {

Result<OutputChild> spawn_on_terminal(SpawnOptions& options) {
  // The primary side stays with the application alone: close-on-exec.
  OwnedFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!primary.valid()) return fail(os_error_text(errno));
  char secondary[128];
  if (::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0 ||
      ::ptsname_r(primary.get(), secondary, sizeof secondary) != 0) {
    return fail(os_error_text(errno));
  }
  OwnedFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd.valid()) return fail(os_error_text(errno));
  options.terminal = secondary;
  options.stderr_fd = null_fd.get();
  // Once the child and everything it started have closed the secondary side,
  // reading the primary side ends with EIO.
  auto pid = spawn_process(options);
  if (!pid) return fail(pid.error());
  return OutputChild{*pid, std::move(primary)};
}

}  // namespace velmora
