#pragma once
// Shared pieces of the agent tests: a temporary home, a recording `kill` and
// short-lived real processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/support.h"

namespace velmora::test {

namespace fs = std::filesystem;

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// HOME pointed at a fresh directory; the agent home lives inside it.
struct TempHome {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path.string()};
  fs::path agent() const { return dir.path / ".norvik-agent"; }
};

// A `kill` first on PATH that appends one line per call ("ARG|ARG|") to a log
// and runs `extra` (shell text, may append more to "$LOG"). With `deliver` it
// then does the real work with the shell's own kill, so liveness answers stay
// true; without, no signal is sent (for made-up pids that might be real).
struct FakeKill {
  explicit FakeKill(const std::string& extra = "", bool deliver = true) {
    log = bin.path / "kill.log";
    write_file(bin.path / "kill",
               "#!/bin/sh\nLOG='" + log.string() + "'\n{ printf '%s|' \"$@\"; printf '\\n'; } >> \"$LOG\"\n" + extra +
                   (deliver ? "\nkill \"$@\"\n" : "\n"),
               true);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir bin;
  fs::path log;
  ScopedEnv path{"PATH", bin.path.string() + ":/usr/bin:/bin"};
};

// A real process that lives until the test ends (or is killed earlier).
struct LiveProcess {
  LiveProcess() {
    SpawnOptions sleeper;
    sleeper.argv = {"sleep", "60"};
    pid = spawn_process(sleeper).value();
  }
  ~LiveProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid = -1;
};

inline std::string outcome(const Status& status) { return status ? "ok" : "error: " + status.error(); }

// The id of a process that has already ended and been reaped.
inline pid_t dead_pid() {
  SpawnOptions quick;
  quick.argv = {"true"};
  pid_t pid = spawn_process(quick).value();
  (void)wait_process(pid);
  return pid;
}

}  // namespace velmora::test
