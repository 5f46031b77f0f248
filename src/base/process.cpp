#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os.h"
#include "base/secret.h"

extern char** environ;

namespace velmora {

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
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

Status open_pipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
#else
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

Result<pid_t> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    // dup2 onto the standard stream clears close-on-exec on the copy only.
    if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
  }
  // Libraries open descriptors without close-on-exec (random sources, cgroup
  // files, a connection during a sign-in), and the application may have
  // inherited some: none of them reaches the child.
#if defined(__APPLE__)
  const short close_flag = POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  const short close_flag = 0;
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // An ignored SIGPIPE (the application's, or one it inherited) would make
  // `yes | head` in an installer print "Broken pipe"; a blocked signal would
  // never reach the agent.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Every signal, filled by hand: sigfillset leaves out the two that glibc
  // keeps for itself, and posix_spawn would then leave those ignored.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | close_flag);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_storage = environment_with(options.env);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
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

bool run_quietly_ok(const SpawnOptions& options) {
  auto pid = spawn_process(options);
  if (!pid) return false;
  auto status = wait_process(*pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void reap_in_background(pid_t pid) {
  spawn_detached([pid] { (void)wait_process(pid); });
}

}  // namespace velmora
