// Starting a child on macOS: Apple's spawn flags and file actions.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/os.h"
#include "base/process.h"
#include "base/process_platform.h"

namespace velmora {

short new_session_flag() { return POSIX_SPAWN_SETSID; }

short close_other_descriptors(posix_spawn_file_actions_t&) {
  // Every descriptor without a file action of its own is closed in the child.
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

void change_directory(posix_spawn_file_actions_t& actions, const std::string& dir) {
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
}

// There is no pipe2: a child spawned by another thread between the two calls
// would inherit the ends, but every spawn here closes what it was not given
// (POSIX_SPAWN_CLOEXEC_DEFAULT).
Status open_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  read_end = OwnedFd(fds[0]);
  write_end = OwnedFd(fds[1]);
  return {};
}

}  // namespace velmora
