// The spawn helper, through run_streaming as the install and uninstall runs
// use it: each way a child can end, its working directory and environment,
// on a pipe and on a pseudo-terminal; and every child starts clean although
// this process ignores SIGPIPE, blocks a signal and holds a descriptor
// without close-on-exec. The probe stands in for the child.

#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// What a careless parent leaves behind, undone at the end of the test.
struct CarelessParent {
  CarelessParent() {
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &old_mask);
    old_pipe = signal(SIGPIPE, SIG_IGN);
    stray = ::open("/dev/null", O_RDONLY);
  }
  ~CarelessParent() {
    ::close(stray);
    signal(SIGPIPE, old_pipe);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  }
  sigset_t blocked, old_mask;
  void (*old_pipe)(int);
  int stray;
};

TEST(Spawn, EachEndDirectoryAndEnvironmentOnAPipeAndATerminalFromACleanStart) {
  CarelessParent careless;
  ASSERT_GE(careless.stray, 3);
  test::TempDir dir;
  const std::string here = fs::current_path().string(), there = fs::canonical(dir.path).string();
  const std::string clean = " velmora-probe SigBlk=0000000000000000 SigIgn=0000000000000000 fds=0,1,2";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd;
    EnvAdditions env;
    Result<int> status;
    std::string line;  // empty: no output
  };
  const Case cases[] = {
      {"exit 0", {VELMORA_PROBE}, "", {}, 0, "cwd=" + here + " value=-" + clean},
      {"exit 3", {VELMORA_PROBE, "exit", "3"}, "", {}, 3, "cwd=" + here + " value=-" + clean},
      {"killed by a signal", {VELMORA_PROBE, "term"}, "", {}, 128 + SIGTERM, "cwd=" + here + " value=-" + clean},
      {"missing program", {(dir.path / "missing").string()}, "", {}, fail(os_error_text(ENOENT)), ""},
      {"working directory", {VELMORA_PROBE}, there, {}, 0, "cwd=" + there + " value=-" + clean},
      {"environment",
       {VELMORA_PROBE},
       "",
       {{"VELMORA_PROBE_VALUE", "a b=c"}},
       0,
       "cwd=" + here + " value=a b=c" + clean},
  };
  test::ScopedEnv no_file("VELMORA_PROBE_OUT", std::nullopt);
  for (const Output output : {Output::pipe, Output::terminal}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (output == Output::pipe ? " on a pipe" : " on a terminal"));
      OwnedFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      SpawnOptions options;
      options.argv = c.argv;
      options.cwd = c.cwd;
      options.env = c.env;
      options.stdin_fd = input.get();
      std::vector<std::string> lines;
      const Result<int> status = run_streaming(options, output, 4096, [&](std::string&& line, uint64_t) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
      });
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
  }
}

}  // namespace
}  // namespace velmora
