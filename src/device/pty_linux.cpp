// Linux: the install child's pseudo-terminal is opened here.
//
// On macOS the install run is `script -q /dev/null bash -lc TEXT`
// (pty_macos.cpp). Linux's script utility takes its command as one string and
// hands it to the user's login shell, which would parse the shell text a
// second time; so the application opens the terminal itself, runs bash on its
// slave side and reads the master side as the output stream. The terminal
// keeps its default modes: output post-processing turns each LF into CR LF,
// which the line reader takes apart again.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/os.h"
#include "base/process.h"
#include "base/secret.h"
#include "device/runner.h"

namespace velmora {

namespace {

// Closes the descriptor when the scope ends, unless it was handed on.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// In the child: the descriptor as `target`, without close-on-exec.
int put_at(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0);
  return ::dup2(fd, target);
}

// In the child, between fork and exec: only async-signal-safe calls. Any
// failure goes back to the parent as its errno through the close-on-exec pipe.
// The child starts clean, as spawn_process's do: default signal dispositions
// (handlers are reset by exec, ignored signals are not), nothing blocked, and
// no descriptor but its standard streams.
[[noreturn]] void run_child(int slave, int null_fd, int error_pipe, int open_max, char* const argv[],
                            char* const envp[]) {
  // Straight to the kernel: the C library's sigaction refuses the signals it
  // keeps for itself, which may have come in ignored. An all-zero record is
  // SIG_DFL with no flags and an empty mask on every architecture.
  const unsigned long by_default[8] = {};
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, by_default, nullptr, sizeof(uint64_t));
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A new session with the terminal as its controlling terminal, as a
  // terminal program expects (and so that its processes get SIGHUP when the
  // run's reader goes away).
  bool ready = ::setsid() >= 0 && ::ioctl(slave, TIOCSCTTY, 0) == 0 && put_at(slave, STDOUT_FILENO) >= 0 &&
               put_at(null_fd, STDERR_FILENO) >= 0;
  // Close-on-exec rather than closed, so the error pipe still works until
  // the exec; without close_range (before Linux 5.11) one descriptor at a time.
  if (ready && ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < open_max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (ready) ::execvpe(argv[0], argv, envp);
  int err = errno;
  ssize_t ignored = ::write(error_pipe, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<OutputChild> start_on_terminal(const std::string& shell_text, const EnvAdditions& env) {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.fd < 0) return fail(os_error_text(errno));
  char slave_name[128];
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 ||
      ::ptsname_r(master.fd, slave_name, sizeof slave_name) != 0) {
    return fail(os_error_text(errno));
  }
  OwnedFd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return fail(os_error_text(errno));
  OwnedFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_fd.fd < 0) return fail(os_error_text(errno));
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  OwnedFd error_read(error_pipe[0]);
  OwnedFd error_write(error_pipe[1]);

  // Everything the child needs is built before fork: it may not allocate.
  std::string text = shell_text;
  std::string bash = "bash", login_command = "-lc";
  char* const argv[] = {bash.data(), login_command.data(), text.data(), nullptr};
  std::vector<std::string> env_entries = environment_with(env);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  rlimit files{};
  const int open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                           ? static_cast<int>(files.rlim_cur)
                           : 65536;

  pid_t pid = ::fork();
  if (pid == 0) run_child(slave.fd, null_fd.fd, error_write.fd, open_max, argv, envp.data());
  const int fork_error = errno;
  // The entries carry the enrollment token; the child has its own copy now.
  for (auto& entry : env_entries) wipe(entry);
  if (pid < 0) return fail(os_error_text(fork_error));

  // The parent keeps only the master: once the child and everything it
  // started have closed the slave, reading the master ends with EIO.
  ::close(slave.release());
  ::close(null_fd.release());
  ::close(error_write.release());
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.fd, &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    (void)wait_process(pid);
    return fail(os_error_text(child_error));
  }
  return OutputChild{pid, master.release()};
}

}  // namespace velmora
