// macOS: times from the file status and from the kernel's process table, and
// the executable's place.

#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "base/os.h"
#include "base/os_platform.h"

namespace velmora {

std::size_t heap_block_size(void* block) { return ::malloc_size(block); }

void discard_stack_below(const char* address) {
  const pthread_t self = pthread_self();
  // The thread library reports the stack's high end, since the stack grows down, so the low end
  // lies one stack size below it.
  const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  const std::uintptr_t from = top - pthread_get_stacksize_np(self);
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  // Rounded down to a page start, so the page holding `address` stays mapped: with 0x4000-byte
  // pages, 0x1000A100 becomes 0x10008000.
  const auto to = reinterpret_cast<std::uintptr_t>(address) & ~static_cast<std::uintptr_t>(page - 1);
  // New pages in place of the old ones: madvise here only marks them reusable, contents kept.
  if (to > from) {
    (void)::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANON,
                 -1, 0);
  }
}

std::chrono::system_clock::time_point modification_time(const struct stat& info) {
  // The cast drops whatever is finer than the system clock's own tick.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtimespec.tv_sec) + std::chrono::nanoseconds(info.st_mtimespec.tv_nsec)));
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  size_t size = sizeof info;
  // For a pid that no process has, sysctl still succeeds but reports zero bytes, so the size is
  // checked too.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  // Already by the wall clock.
  const timeval& start = info.kp_proc.p_starttime;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(start.tv_sec) + std::chrono::microseconds(start.tv_usec)));
}

std::string beside_executable(std::string_view relative) {
  uint32_t size = 0;
  // With no room given, this call only stores the needed size, terminating NUL included.
  _NSGetExecutablePath(nullptr, &size);
  std::string exe(size, '\0');
  if (size == 0 || _NSGetExecutablePath(exe.data(), &size) != 0) return {};
  exe.resize(exe.find('\0') == std::string::npos ? exe.size() : exe.find('\0'));
  // The last slash is kept: "/opt/app/bin/tool" with "../share/x" gives "/opt/app/bin/../share/x".
  // Without a slash, npos + 1 wraps to 0 and `relative` is returned alone.
  return exe.substr(0, exe.rfind('/') + 1).append(relative);
}

}  // namespace velmora
