// agent_start and agent_stop: the two agent-side processes, launched and left
// running, tracked only by their pid files.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent.h"
#include "base/fd.h"
#include "base/os.h"
#include "base/process.h"

namespace velmora {

namespace {

constexpr int OWN_FILE_FLAGS = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// These are the application's own files: never written through a symbolic
// link (one in their place may point at any file of the user's), and never
// waited on (opening a FIFO would block until someone reads it).
Result<struct stat> check_own_file(const std::filesystem::path& path, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return fail(path.filename().string() + " is not a regular file");
  return info;
}

// An error text when what is at `path` is not such a file; none there is fine.
Status probe_own_file(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), OWN_FILE_FLAGS));
  if (!fd.valid()) return errno == ENOENT ? Status{} : fail(os_error_text(errno));
  if (auto own = check_own_file(path, fd.get()); !own) return fail(own.error());
  return {};
}

// A new empty file, 0666 before the umask, under a name of its own beside
// `path`, for renaming over it once ready.
struct FreshFile {
  OwnedFd fd;
  std::filesystem::path name;
};

Result<FreshFile> create_beside(const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    // Appended piece by piece: GCC 12 sees a false overlap (-Wrestrict) in a
    // chain of string additions at -O2.
    std::string leaf = ".";
    leaf += path.filename().string();
    leaf += '.';
    leaf += std::to_string(::getpid());
    leaf += '.';
    leaf += std::to_string(attempt);
    std::filesystem::path name = path;
    name.replace_filename(leaf);
    OwnedFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.valid()) return FreshFile{std::move(fd), std::move(name)};
    if (errno != EEXIST || attempt == 100) return fail(os_error_text(errno));
  }
}

Status rename_into_place(const FreshFile& fresh, const std::filesystem::path& path) {
  if (::rename(fresh.name.c_str(), path.c_str()) == 0) return {};
  const int error = errno;
  (void)::unlink(fresh.name.c_str());
  return fail(os_error_text(error));
}

// Write-only, created or emptied, 0666 before the umask; never inherited. A
// log that has another name as well (a hard link from a file of the user's)
// is replaced by a new file rather than emptied, so that name keeps its content.
Result<OwnedFd> open_emptied(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), OWN_FILE_FLAGS | O_CREAT, 0666));
  if (!fd.valid()) return fail(os_error_text(errno));
  auto own = check_own_file(path, fd.get());
  if (!own) return fail(own.error());
  if (own->st_nlink > 1) {
    auto fresh = create_beside(path);
    if (!fresh) return fail(fresh.error());
    if (auto placed = rename_into_place(*fresh, path); !placed) return fail(placed.error());
    return std::move(fresh->fd);
  }
  if (::ftruncate(fd.get(), 0) != 0) return fail(os_error_text(errno));
  // The agent writes its log through this descriptor; it should block as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Written to a new file and renamed into place: a reader never sees half a
// pid, and another name of the old file (a hard link) keeps its content.
Status write_pid_file(const std::filesystem::path& path, pid_t pid) {
  if (auto own = probe_own_file(path); !own) return own;
  auto fresh = create_beside(path);
  if (!fresh) return fail(fresh.error());
  Status written = write_all(fresh->fd.get(), std::to_string(pid));
  if (::close(fresh->fd.release()) != 0 && written) written = fail(os_error_text(errno));
  if (written) written = rename_into_place(*fresh, path);
  if (!written) (void)::unlink(fresh->name.c_str());
  return written;
}

// Launches one agent-side process from the agent home with its log and pid
// file. The process is never waited for: a detached thread reaps it when it
// ends, so a stopped agent leaves no zombie that `kill -0` would still find.
Status spawn_agent_proc(const std::filesystem::path& home, std::string_view last_arg, std::string_view pid_file,
                        std::string_view log_file) {
  auto log = open_emptied(home / log_file);
  if (!log) return fail(log.error());
  // A duplicate, not a second open: both streams share one file position.
  OwnedFd log_err(::fcntl(log->get(), F_DUPFD_CLOEXEC, 0));
  if (!log_err.valid()) return fail(os_error_text(errno));

  // Absolute even when the home is relative (no home directory known): the
  // child changes into the home before exec, and the interpreter must still
  // be the one inside it.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(home, ec);
  if (ec) program = home;
  program /= "venv/bin/python";

  SpawnOptions launch;
  launch.argv = {program.string(), "main.py", "--config", "config.yaml", std::string(last_arg)};
  launch.cwd = home.string();
  launch.stdout_fd = log->get();
  launch.stderr_fd = log_err.get();
  auto pid = spawn_process(launch);
  log->reset();
  log_err.reset();
  if (!pid) return fail("could not start " + std::string(last_arg) + ": " + pid.error());

  // Until it is reaped the id stays this process's, so the TERM below can
  // reach no other.
  Status written = write_pid_file(home / pid_file, *pid);
  // Untracked, the process would run on unseen, and the next start would add
  // a second one. Signalled directly: it is this process's own child, not yet
  // reaped. The processes a pid file names (status and stop) are signalled
  // by the system's `kill` utility instead, looked up on PATH, as a user
  // would signal them by hand.
  if (!written) ::kill(*pid, SIGTERM);
  // The application never waits for the agent; this thread does, so the
  // ended process is reaped at once and `kill -0` stops finding it.
  reap_in_background(*pid);
  return written;
}

}  // namespace

Status agent_start() {
  const std::filesystem::path home = agent_home();
  if (!config_exists(home)) return fail("agent isn't installed yet");
  if (auto started = spawn_agent_proc(home, "--daemon", "agent.pid", "agent.log"); !started) return started;
  return spawn_agent_proc(home, "--gateway", "gateway.pid", "gateway.log");
}

Status agent_stop() {
  const std::filesystem::path home = agent_home();
  // The gateway first, completely, then the agent. One TERM each; nothing waits
  // for the processes to end.
  for (const char* name : {"gateway.pid", "agent.pid"}) {
    const std::filesystem::path file = home / name;
    if (auto pid = read_pid(file)) {
      SpawnOptions kill;
      kill.argv = {"kill", std::to_string(*pid)};
      (void)run_quietly_ok(kill);
    }
    (void)::unlink(file.c_str());
  }
  return {};
}

}  // namespace velmora
