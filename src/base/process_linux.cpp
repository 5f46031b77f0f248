// Starting a child on Linux (glibc 2.34 or later): the spawn extensions the C
// library offers beside POSIX.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os.h"
#include "base/process.h"
#include "base/process_platform.h"

namespace velmora {

short new_session_flag() { return POSIX_SPAWN_SETSID; }

short close_other_descriptors(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  return 0;
}

void change_directory(posix_spawn_file_actions_t& actions, const std::string& dir) {
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
}

// Atomic: no child started meanwhile by another thread inherits an end.
Status open_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  read_end = OwnedFd(fds[0]);
  write_end = OwnedFd(fds[1]);
  return {};
}

}  // namespace velmora
