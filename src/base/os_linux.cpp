// Linux: times from the file status and from /proc, and the executable's place.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/os.h"
#include "base/os_platform.h"

namespace velmora {

namespace {

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::system_clock::time_point wall_time(std::chrono::nanoseconds since) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

std::size_t heap_block_size(void* block) { return ::malloc_usable_size(block); }

void discard_stack_below(const char* address) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  const long page = sysconf(_SC_PAGESIZE);
  if (rc != 0 || page <= 0) return;
  const auto from = reinterpret_cast<std::uintptr_t>(low);
  const auto to = reinterpret_cast<std::uintptr_t>(address) & ~static_cast<std::uintptr_t>(page - 1);
  // A private anonymous page given up this way reads as zeros when touched again.
  if (to > from) (void)::madvise(low, to - from, MADV_DONTNEED);
}

std::chrono::system_clock::time_point modification_time(const struct stat& info) {
  return wall_time(since_epoch(info.st_mtim));
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One line of some 300 bytes; the name in it is at most 16.
  char buf[4096];
  size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n > 0) {
      len += static_cast<size_t>(n);
      if (len == sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);

  // "pid (name) state ppid …": the name may hold spaces and parentheses, so
  // count fields from the last ')'. The start time is field 22, in clock ticks
  // since boot.
  std::string_view line(buf, len);
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::string_view field;
  for (int number = 3; number <= 22; ++number) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;

  // The moment of boot by the wall clock, to the nanosecond: /proc/stat's
  // btime gives it only in whole seconds. The kernel counts process starts on
  // the boot-time clock, which goes on through suspend.
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto hz = static_cast<uint64_t>(per_second);
  const auto after_boot =
      std::chrono::seconds(ticks / hz) + std::chrono::nanoseconds((ticks % hz) * 1'000'000'000 / hz);
  return wall_time(since_epoch(real) - since_epoch(boot) + after_boot);
}

std::string beside_executable(std::string_view relative) {
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return {};
  exe.resize(static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1).append(relative);
}

}  // namespace velmora
