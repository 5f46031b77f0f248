#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os.h"
#include "base/process_platform.h"
#include "base/secret.h"

extern char** environ;

namespace velmora {

namespace {

// Written once before any thread exists, read by every spawn after. A plain
// pointer: it may be set before the program's static objects are constructed.
std::vector<std::string>* START_ENVIRONMENT = nullptr;

}  // namespace

void keep_start_environment(std::span<const char* const> leave_out) {
  auto* kept = new std::vector<std::string>;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool left_out = false;
    for (const char* out : leave_out) left_out = left_out || name == out;
    if (!left_out) kept->emplace_back(entry);
  }
  delete START_ENVIRONMENT;
  START_ENVIRONMENT = kept;
}

std::vector<std::string> environment_with(const EnvAdditions& env) {
  std::vector<std::string> out;
  std::vector<const char*> current;
  if (START_ENVIRONMENT != nullptr) {
    for (const std::string& entry : *START_ENVIRONMENT) current.push_back(entry.c_str());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.push_back(*e);
  }
  for (const char* e : current) {
    const std::string_view entry(e);
    bool replaced = false;
    for (const auto& [key, value] : env) {
      if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

namespace {

// The spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<pid_t> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));

  SpawnSetup setup;
  // Clean: every signal at its default and none blocked, whatever the
  // application ignores or blocks. An ignored SIGPIPE would make `yes | head`
  // in an installer print "Broken pipe"; a blocked signal would never reach
  // the agent. Every signal is filled in by hand: sigfillset leaves out the
  // two that glibc keeps for itself, and posix_spawn would leave those ignored.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A new session first, so that opening the terminal below makes it the
  // session's controlling terminal.
  if (!options.terminal.empty()) flags |= new_session_flag();

  const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[3] = {options.stdin_fd, options.terminal.empty() ? options.stdout_fd : -1, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    // dup2 onto the standard stream clears close-on-exec on the copy only.
    if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, sources[i], targets[i]);
  }
  if (!options.terminal.empty()) {
    // Without O_NOCTTY: the session leader takes the terminal as its own.
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.terminal.c_str(), O_RDWR, 0);
  }
  // Libraries open descriptors without close-on-exec (random sources, cgroup
  // files, a connection during a sign-in), and the application may have
  // inherited some: none of them reaches the child.
  flags |= close_other_descriptors(setup.actions);
  posix_spawnattr_setflags(&setup.attr, flags);
  if (!options.cwd.empty()) change_directory(setup.actions, options.cwd);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage = environment_with(options.env);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** env = envp.data();

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), env);
  // The additions may carry a token; the child has its own copy now.
  for (auto& e : env_storage) wipe(e);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

Result<int> wait_process(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

bool run_quietly_ok(const SpawnOptions& options) {
  auto pid = spawn_process(options);
  if (!pid) return false;
  auto status = wait_process(*pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void reap_in_background(pid_t pid) {
  spawn_detached([pid] { (void)wait_process(pid); });
}

Result<OutputChild> spawn_on_pipe(SpawnOptions& options) {
  OwnedFd read_end, write_end;
  if (Status piped = open_pipe(read_end, write_end); !piped) return fail(piped.error());
  OwnedFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd.valid()) return fail(os_error_text(errno));
  options.stdout_fd = write_end.get();
  options.stderr_fd = null_fd.get();
  auto pid = spawn_process(options);
  if (!pid) return fail(pid.error());
  return OutputChild{*pid, std::move(read_end)};
}

std::vector<std::string> script_utility_argv(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"script", "-q", "/dev/null"});
  return argv;
}

Result<int> run_streaming(SpawnOptions options, Output output, size_t keep, const KeptLineSink& on_line) {
  auto child = output == Output::terminal ? spawn_on_terminal(options) : spawn_on_pipe(options);
  for (auto& [key, value] : options.env) wipe(value);
  if (!child) return fail(child.error());
  stream_lines(child->output.get(), keep, on_line);
  // Closed before the wait: a child still writing then ends on a broken pipe
  // instead of blocking forever.
  child->output.reset();
  auto status = wait_process(child->pid);
  if (!status) return fail(status.error());
  return exit_status_of(*status);
}

}  // namespace velmora
