/*
 * Closes owned descriptors and writes whole buffers.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

#include "base/os.h"

namespace velmora {

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    // A zero return sets no errno, so EIO is reported instead of looping without progress.
    if (n == 0) return fail(os_error_text(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace velmora
