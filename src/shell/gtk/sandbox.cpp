// The page's web process in WebKit's sandbox, where the system lets it run.

#include "shell/gtk/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/os.h"
#include "base/process.h"
#include "shell/gtk/shell.h"

namespace velmora::gtk {

namespace {

// Where WebKitGTK runs them from: fixed paths, chosen when it was built.
constexpr const char* BWRAP = "/usr/bin/bwrap";
constexpr const char* DBUS_PROXY = "/usr/bin/xdg-dbus-proxy";

// How long the probe may take at most. bwrap answers in milliseconds; one
// that hangs must not hold the window up for longer.
constexpr auto PROBE_LIMIT = std::chrono::seconds(2);

// WebKit reads these two as on when set and not empty.
bool user_turned_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The first line bwrap wrote, as it said why it failed.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Collects the probe's verdict: empty when bwrap could make a sandbox, else why not.
std::string probe_verdict(SandboxProbe& probe) {
  if (!probe.why.empty() || probe.pid <= 0) return probe.why;
  std::string said;
  int status = 0;
  bool ended = false;
  const auto deadline = probe.started + PROBE_LIMIT;
  while (!ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (probe.errors.valid()) {
      pollfd ready{probe.errors.get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left) + 1) > 0) {
        char buf[512];
        const ssize_t n = ::read(probe.errors.get(), buf, sizeof buf);
        if (n > 0 && said.size() < 4096) said.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) probe.errors.reset();
      }
    } else {
      ::usleep(5000);
    }
    const pid_t done = ::waitpid(probe.pid, &status, WNOHANG);
    ended = done == probe.pid || (done < 0 && errno != EINTR);
  }
  probe.errors.reset();
  if (!ended) {
    ::kill(probe.pid, SIGKILL);
    (void)wait_process(probe.pid);
    probe.pid = -1;
    return "bwrap did not answer within 2 s";
  }
  probe.pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (const std::string line = first_line(said); !line.empty()) return line;
  return "bwrap could not make a sandbox (exit status " + std::to_string(exit_status_of(status)) + ")";
}

}  // namespace

void start_sandbox_probe(Shell& shell) {
  SandboxProbe& probe = shell.start.sandbox;
  if (user_turned_on("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) {
    probe.choice = SandboxChoice::user_off;
    return;
  }
  if (user_turned_on("WEBKIT_FORCE_SANDBOX")) {
    probe.choice = SandboxChoice::user_on;
    return;
  }
  probe.choice = SandboxChoice::probed;
  if (::access(BWRAP, X_OK) != 0) {
    probe.why = std::string(BWRAP) + " cannot run: " + os_error_text(errno);
    return;
  }
  if (::access(DBUS_PROXY, X_OK) != 0) {
    probe.why = std::string(DBUS_PROXY) + " cannot run: " + os_error_text(errno);
    return;
  }
  // Close-on-exec at once: no child started meanwhile inherits an end.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    probe.why = "cannot try bwrap: " + os_error_text(errno);
    return;
  }
  OwnedFd read_end(ends[0]);
  OwnedFd write_end(ends[1]);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  // What WebKit's own use needs of it: every namespace it can make (a new
  // user namespace where the caller is not root), the whole system read-only.
  SpawnOptions options;
  options.argv = {BWRAP, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"};
  options.stderr_fd = write_end.get();
  OwnedFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  options.stdin_fd = null_fd.get();
  options.stdout_fd = null_fd.get();
  probe.started = std::chrono::steady_clock::now();
  auto pid = spawn_process(options);
  if (!pid) {
    probe.why = "cannot run bwrap: " + pid.error();
    return;
  }
  probe.pid = *pid;
  probe.errors = std::move(read_end);
}

void confine_web_processes(Shell& shell, WebKitWebContext* context, const std::string& module_dir) {
  SandboxProbe& probe = shell.start.sandbox;
  switch (probe.choice) {
    case SandboxChoice::user_off:
      return;
    case SandboxChoice::user_on:
      break;
    case SandboxChoice::probed:
      if (const std::string why = probe_verdict(probe); !why.empty()) {
        std::fprintf(stderr, "velmora desktop: the page runs unsandboxed: %s\n", why.c_str());
        return;
      }
      break;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The module that carries the page's calls, read-only; the page's files
  // come from memory and need no path.
  webkit_web_context_add_path_to_sandbox(context, module_dir.c_str(), TRUE);
}

}  // namespace velmora::gtk
