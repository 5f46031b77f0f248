#include "base/os.h"
#include "base/fd.h"
#include "base/os_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora {

namespace {

// strerror_r comes in two forms, chosen by the C library's feature macros:
// the POSIX one returns 0 and fills the buffer, the GNU one returns the text,
// which may not be the buffer. Each overload reads one of them.
[[maybe_unused]] const char* error_text(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256] = "";
  const char* text = error_text(strerror_r(err, buf, sizeof buf), buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

namespace {

// Appends what the descriptor holds to `out` until its end, or until `out`
// holds more than `limit` bytes; the error is the system's text.
Status read_to_end(int fd, std::string& out, size_t limit) {
  size_t done = out.size();
  for (;;) {
    if (done == out.size()) {
      if (done > limit) break;
      out.resize(std::min(std::max(done * 2, size_t{4096}), limit + 1));
    }
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return fail(os_error_text(errno));
  }
  out.resize(done);
  return {};
}

}  // namespace

Result<FileContents> read_regular_file(const std::filesystem::path& path, size_t max_size, Links links) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  OwnedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > max_size) return fail(too_large);
  FileContents out;
  out.modified = modification_time(info);
  // The size may change after fstat, and some files report none: read on to
  // the end, but never more than one byte past the limit.
  out.bytes.reserve(static_cast<size_t>(info.st_size) + 1);
  if (Status read = read_to_end(fd.get(), out.bytes, max_size); !read) return fail(read.error());
  if (out.bytes.size() > max_size) return fail(too_large);
  return out;
}

namespace {

// What a job leaves on its thread's stack: its locals, and the vector
// registers that the dynamic linker (binding a first call) or a signal saved
// there, a token among them. The thread library keeps an ended thread's stack
// for a later thread as it is, and that thread overwrites only as deep as it
// goes. So once the job is over, its thread gives the stack's pages below its
// first frames back to the system and overwrites what is left above them,
// calling nothing on the way that could save the registers once more.
constexpr size_t STACK_KEPT = 16 * 1024;
// The kept bytes, the page they begin in, and the frames of the call that gave the rest back.
constexpr size_t STACK_OVERWRITTEN = 2 * STACK_KEPT;

[[gnu::noinline]] void overwrite_stack() {
  volatile char area[STACK_OVERWRITTEN];
  for (volatile char& byte : area) byte = 0;
}

[[gnu::noinline]] void run_job(void* arg) {
  std::unique_ptr<std::move_only_function<void()>> fn(static_cast<std::move_only_function<void()>*>(arg));
  (*fn)();
}

}  // namespace

void spawn_detached(std::move_only_function<void()> job) {
  auto owned = std::make_unique<std::move_only_function<void()>>(std::move(job));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        run_job(arg);
        // Every frame of the job was below this one.
        discard_stack_below(static_cast<const char*>(__builtin_frame_address(0)) - STACK_KEPT);
        overwrite_stack();
        return nullptr;
      },
      owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("failed to spawn thread\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  owned.release();
}

}  // namespace velmora
