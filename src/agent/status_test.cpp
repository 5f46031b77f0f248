#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/agent_home.h"

namespace velmora {
namespace {

using test::FakeKill;
using test::LiveProcess;
using test::outcome;
using test::TempHome;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets a file's modification time, as a reboot or a long pause leaves it.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  // The count is split into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and
  // 500,000,000 ns. A time before 1970 would give a negative rest, which utimensat refuses.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // UTIME_OMIT leaves the access time as it is; the second entry is the modification time, the one
  // read_pid looks at.
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // A failed ASSERT leaves only this helper, so the calling test would go on with the old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PidRunning, RunsKillWithThePlainPidOrNotAtAll) {
  struct Row {
    std::string text;
    // One entry for each run of kill, with a bar after each argument: `kill -0 4242` is recorded
    // as "-0|4242|".
    std::vector<std::string> calls;
  };
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits; parse_pid gives up as soon as the
  // value passes 2^31. The last row is refused earlier, by the UTF-8 check in read_pid.
  const Row rows[] = {
      {"  4242\n", {"-0|4242|"}},
      {"+04242", {"-0|4242|"}},
      {"", {}},
      {"letters", {}},
      {"12 34", {}},
      {"-", {}},
      {"4294967296", {}},
      {"0", {}},
      {"-5", {}},
      {"42\xff", {}},
  };
  for (const Row& row : rows) {
    TempHome home;
    FakeKill kill;
    write_file(home.agent() / "agent.pid", row.text);
    // The result is false for each row, so only the recorded calls show whether the text was
    // refused or its id was checked.
    EXPECT_FALSE(pid_running(home.agent() / "agent.pid"));
    EXPECT_EQ(kill.calls(), row.calls) << "pid file: \"" << row.text << '"';
  }
  TempHome home;
  FakeKill kill;
  EXPECT_FALSE(pid_running(home.agent() / "missing.pid"));
  EXPECT_TRUE(kill.calls().empty());
}

TEST(PidRunning, FalseWhenKillCannotStart) {
  TempHome home;
  LiveProcess live;
  write_file(home.agent() / "agent.pid", std::to_string(live.pid));
  // First true with the system's kill, so that the later false can come only from the changed
  // PATH: the file and the process stay the same.
  EXPECT_TRUE(pid_running(home.agent() / "agent.pid"));
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path.string());
  EXPECT_FALSE(pid_running(home.agent() / "agent.pid"));
}

TEST(AgentStatus, LiveAgentMeansRunningWithoutLookingAtTheGateway) {
  TempHome home;
  FakeKill kill;
  LiveProcess agent;
  // Alive as well, so `running` would be true from either file; only the single recorded call
  // proves that the gateway was not asked about.
  LiveProcess gateway;
  write_file(home.agent() / "agent.pid", std::to_string(agent.pid));
  write_file(home.agent() / "gateway.pid", std::to_string(gateway.pid));
  EXPECT_TRUE(agent_status().running);
  EXPECT_EQ(kill.calls(), std::vector<std::string>{"-0|" + std::to_string(agent.pid) + "|"});
}

TEST(AgentStatus, RunningFollowsEitherProcess) {
  struct Row {
    bool agent_alive;
    bool gateway_alive;
    bool running;
  };
  // No row has a live agent, as the test above covers that. The first row needs the second pid
  // file to be checked after the first one fails.
  for (Row row : {Row{false, true, true}, Row{false, false, false}}) {
    TempHome home;
    LiveProcess live;
    pid_t agent = row.agent_alive ? live.pid : test::dead_pid();
    pid_t gateway = row.gateway_alive ? live.pid : test::dead_pid();
    write_file(home.agent() / "agent.pid", std::to_string(agent));
    write_file(home.agent() / "gateway.pid", std::to_string(gateway));
    EXPECT_EQ(agent_status().running, row.running) << row.agent_alive << row.gateway_alive;
  }
}

TEST(AgentStatus, InstalledAndIdentityFromTheAgentHome) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> setup;
    bool installed;
    std::optional<std::string> node_id;
    std::optional<std::string> console_url;
  };
  const Row rows[] = {
      {"no agent home", [](const fs::path&) {}, false, std::nullopt, std::nullopt},
      {"no config.yaml", [](const fs::path& a) { fs::create_directories(a); }, false, std::nullopt, std::nullopt},
      {"config.yaml",
       [](const fs::path& a) { write_file(a / "config.yaml", "node_id: n-1\nconsole_url: https://c\n"); }, true, "n-1",
       "https://c"},
      {"invalid YAML", [](const fs::path& a) { write_file(a / "config.yaml", "node_id: [\n"); }, true, std::nullopt,
       std::nullopt},
      {"directory", [](const fs::path& a) { fs::create_directories(a / "config.yaml"); }, true, std::nullopt,
       std::nullopt},
      {"symbolic link",
       [](const fs::path& a) {
         write_file(a / "real.yaml", "node_id: via-link\n");
         fs::create_symlink("real.yaml", a / "config.yaml");
       },
       true, "via-link", std::nullopt},
      {"dangling link",
       [](const fs::path& a) {
         fs::create_directories(a);
         fs::create_symlink("nowhere.yaml", a / "config.yaml");
       },
       false, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    TempHome home;
    row.setup(home.agent());
    AgentStatus status = agent_status();
    EXPECT_EQ(status.installed, row.installed) << row.name;
    EXPECT_EQ(status.node_id, row.node_id) << row.name;
    EXPECT_EQ(status.console_url, row.console_url) << row.name;
    EXPECT_FALSE(status.running) << row.name;
    EXPECT_EQ(status.agent_dir, home.agent().string()) << row.name;
  }
}

// A pid file names the process that was running when the file was written.
// After a reboot or once the ids wrap, the same id can belong to a later
// process of the user's: that one is a stranger, never reported or signalled.
TEST(PidFile, AProcessStartedAfterTheFileWasWrittenIsAStranger) {
  struct Row {
    std::string name;
    std::chrono::seconds written;  // relative to just before the process started
    bool ours;
  };
  // read_pid refuses an id when the start is later than the file time plus PID_FILE_START_MARGIN.
  // The rows at -1s and -3s lie on either side of that margin. The 3600s row is capped at the
  // present, which is still after the start.
  const Row rows[] = {
      {"written after the start", 0s, true},
      {"written long after the start", 3600s, true},
      {"written a moment before the start", -1s, true},
      {"written well before the start", -3s, false},
      {"written before a reboot", -86400s, false},
  };
  for (const Row& row : rows) {
    TempHome home;
    // Taken before the process exists, so its start cannot come earlier than this, apart from
    // clock coarseness.
    const auto before_start = std::chrono::system_clock::now();
    LiveProcess process;
    const std::string pid = std::to_string(process.pid);
    const fs::path file = home.agent() / "agent.pid";
    write_file(file, pid);
    // Never later than now: a file time ahead of the clock proves nothing.
    set_mtime(file, std::min(before_start + row.written, std::chrono::system_clock::now()));
    {
      // Lives only in this block, so that the list of the second fake below holds just what
      // agent_stop ran.
      FakeKill kill;
      EXPECT_EQ(pid_running(file), row.ours) << row.name;
      EXPECT_EQ(kill.calls(), row.ours ? std::vector<std::string>{"-0|" + pid + "|"} : std::vector<std::string>{})
          << row.name;
    }
    FakeKill kill("", false);
    EXPECT_EQ(outcome(agent_stop()), "ok") << row.name;
    // Stopping passes the plain id without "-0". For a stranger nothing is run, yet the stop still
    // succeeds and the file is removed.
    EXPECT_EQ(kill.calls(), row.ours ? std::vector<std::string>{pid + "|"} : std::vector<std::string>{}) << row.name;
    EXPECT_FALSE(fs::exists(file)) << row.name;
  }
}

// After a reboot: agent.pid from before names an id that a process of the
// user's now has. Through the command table, with the system's kill.
TEST(PidFile, AStrangerIsNeitherShownNorStopped) {
  TempHome home;
  LiveProcess editor;
  const fs::path file = home.agent() / "agent.pid";
  write_file(home.agent() / "config.yaml", "node_id: n-1\n");
  write_file(file, std::to_string(editor.pid));
  // A day is far beyond the margin, so the id is refused although its process is alive.
  set_mtime(file, std::chrono::system_clock::now() - 24h);
  test::Driver driver({{"HOME", home.dir.path.string()}});
  EXPECT_EQ(driver.call("agent_status")["value"]["running"], false);
  EXPECT_EQ(driver.call("agent_stop"), test::resolved());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(driver.finish(), 0);
  // Still running, not a zombie waiting for the test to reap it.
  int status = 0;
  // With WNOHANG, waitpid returns 0 for a child that still runs and its id once it has ended.
  // Asking kill would not do, since it also succeeds for a zombie.
  EXPECT_EQ(::waitpid(editor.pid, &status, WNOHANG), 0);
}

// The page polls agent_status on the window's thread: whatever sits in the
// agent home, the answer comes back, and the driver lives on.
TEST(AgentStatus, ReadsOnlyRegularFilesAndNeverHangs) {
  struct Row {
    std::string name;
    std::function<void(const fs::path& agent, const std::string& live_pid)> setup;
    bool installed;
    bool running;
    std::optional<std::string> node_id;
  };
  const std::string config = "node_id: n-1\n";
  auto fifo = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  };
  // A valid document of exactly `size` bytes: the key, then a long comment.
  auto sized_config = [](size_t size) {
    std::string text = "node_id: n-1\n#";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  const Row rows[] = {
      {"agent.pid a FIFO, gateway alive",
       [&](const fs::path& a, const std::string& pid) {
         write_file(a / "config.yaml", config);
         fifo(a / "agent.pid");
         write_file(a / "gateway.pid", pid);
       },
       true, true, "n-1"},
      {"gateway.pid a FIFO",
       [&](const fs::path& a, const std::string&) {
         write_file(a / "config.yaml", config);
         fifo(a / "gateway.pid");
       },
       true, false, "n-1"},
      {"config.yaml a FIFO", [&](const fs::path& a, const std::string&) { fifo(a / "config.yaml"); }, true, false,
       std::nullopt},
      {"config.yaml linked to /dev/zero",
       [](const fs::path& a, const std::string&) {
         fs::create_directories(a);
         fs::create_symlink("/dev/zero", a / "config.yaml");
       },
       true, false, std::nullopt},
      {"config.yaml of 1 MiB",
       [&](const fs::path& a, const std::string&) { write_file(a / "config.yaml", sized_config(1 << 20)); }, true,
       false, "n-1"},
      {"config.yaml over 1 MiB",
       [&](const fs::path& a, const std::string&) { write_file(a / "config.yaml", sized_config((1 << 20) + 1)); }, true,
       false, std::nullopt},
      // 789 KB: each anchor once, read in time linear in the text.
      {"config.yaml with 80,000 anchors",
       [&](const fs::path& a, const std::string&) {
         std::string text = "node_id: \"n\"\nx: [";
         for (int i = 0; i < 80'000; ++i) text += (i == 0 ? "&a" : ",&a") + std::to_string(i) + " v";
         write_file(a / "config.yaml", text + "]\n");
       },
       true, false, "n"},
      // Under 1 MiB: read in time linear in the text, however many aliases.
      {"config.yaml with a 512 KB string named by 170,000 aliases",
       [&](const fs::path& a, const std::string&) {
         std::string text = "s: &s \"" + std::string(512 * 1024, 'x') + "\"\nnode_id: \"n\"\nx: [*s";
         for (int i = 1; i < 170'000; ++i) text += ",*s";
         write_file(a / "config.yaml", text + "]\n");
       },
       true, false, "n"},
      {"agent.pid over 1 MiB",
       [&](const fs::path& a, const std::string& pid) {
         write_file(a / "config.yaml", config);
         write_file(a / "agent.pid", pid + std::string(1 << 20, ' '));
       },
       true, false, "n-1"},
      {"agent.pid a directory",
       [&](const fs::path& a, const std::string&) {
         write_file(a / "config.yaml", config);
         fs::create_directories(a / "agent.pid");
       },
       true, false, "n-1"},
      {"agent.pid linked to /dev/zero",
       [&](const fs::path& a, const std::string&) {
         write_file(a / "config.yaml", config);
         fs::create_symlink("/dev/zero", a / "agent.pid");
       },
       true, false, "n-1"},
      // The application writes its pid files itself and never as links: a link
      // there is not one of its files.
      {"agent.pid linked to a file naming a live process",
       [&](const fs::path& a, const std::string& pid) {
         write_file(a / "config.yaml", config);
         write_file(a / "elsewhere", pid);
         fs::create_symlink("elsewhere", a / "agent.pid");
       },
       true, false, "n-1"},
  };
  for (const Row& row : rows) {
    TempHome home;
    LiveProcess live;
    row.setup(home.agent(), std::to_string(live.pid));
    test::Driver driver({{"HOME", home.dir.path.string()}});
    nlohmann::json status;
    try {
      status = driver.call("agent_status", nullptr, 20s).at("value");
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(status["installed"], row.installed) << row.name;
    EXPECT_EQ(status["running"], row.running) << row.name;
    EXPECT_EQ(status["node_id"], row.node_id ? nlohmann::json(*row.node_id) : nlohmann::json()) << row.name;
    EXPECT_EQ(driver.finish(), 0) << row.name;
  }
}

}  // namespace
}  // namespace velmora
