// agent_start and agent_stop: the two agent-side processes, launched and left
// running, tracked only by their pid files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent.h"
#include "base/os.h"
#include "base/process.h"

namespace velmora {

namespace {

// Write-only, created or emptied, 0666 before the umask; never inherited.
Result<int> open_emptied(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  return fd;
}

Status write_pid_file(const std::filesystem::path& path, pid_t pid) {
  auto fd = open_emptied(path);
  if (!fd) return fail(fd.error());
  const std::string digits = std::to_string(pid);
  size_t done = 0;
  while (done < digits.size()) {
    ssize_t n = ::write(*fd, digits.data() + done, digits.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return fail(os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(*fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

Status spawn_agent_proc(const std::filesystem::path& home, std::string_view last_arg, std::string_view pid_file,
                        std::string_view log_file) {
  auto log = open_emptied(home / log_file);
  if (!log) return fail(log.error());
  // A duplicate, not a second open: both streams share one file position.
  int log_err = ::fcntl(*log, F_DUPFD_CLOEXEC, 0);
  if (log_err < 0) {
    int err = errno;
    ::close(*log);
    return fail(os_error_text(err));
  }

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
  launch.stdout_fd = *log;
  launch.stderr_fd = log_err;
  auto pid = spawn_process(launch);
  ::close(*log);
  ::close(log_err);
  if (!pid) return fail("could not start " + std::string(last_arg) + ": " + pid.error());

  // The application never waits for the agent; this thread does, so the
  // ended process is reaped at once and `kill -0` stops finding it.
  reap_in_background(*pid);
  return write_pid_file(home / pid_file, *pid);
}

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
