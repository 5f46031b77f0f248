#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/agent_home.h"

namespace velmora {
namespace {

using test::eventually;
using test::FakeKill;
using test::outcome;
using test::process_gone;
using test::slurp;
using test::TempHome;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent's interpreter, faked: prints a line on each stream, records its
// pid, working directory and arguments in NAME.run (NAME being daemon or
// gateway), then becomes a sleep that TERM ends.
constexpr const char* FAKE_PYTHON = R"(#!/bin/sh
name=${4#--}
echo "out $name"
echo "err $name" >&2
{ echo $$; pwd -P; printf '%s\n' "$@"; } > "$name.run.tmp"
mv "$name.run.tmp" "$name.run"
exec sleep 60
)";

struct Launch {
  pid_t pid = -1;
  std::string cwd;
  std::vector<std::string> args;
};

// Waits for the fake interpreter's record of one process.
Launch wait_run(const fs::path& agent, const std::string& name) {
  const fs::path file = agent / (name + ".run");
  EXPECT_TRUE(eventually([&] { return fs::exists(file); })) << name << " never ran";
  Launch run;
  std::istringstream in(slurp(file));
  std::string line;
  if (std::getline(in, line)) run.pid = std::stoi(line);
  std::getline(in, run.cwd);
  while (std::getline(in, line)) run.args.push_back(line);
  return run;
}

// An agent home with config.yaml and the fake interpreter. Whatever the fake
// started is ended when the test ends; the processes are the test process's
// children, reaped by the threads that launching them started.
struct InstalledHome : TempHome {
  InstalledHome() {
    write_file(agent() / "config.yaml", "node_id: n-1\n");
    write_file(agent() / "venv/bin/python", FAKE_PYTHON, true);
  }
  ~InstalledHome() {
    for (const char* name : {"daemon", "gateway"}) {
      auto text = slurp(agent() / (std::string(name) + ".run"));
      if (text.empty()) continue;
      pid_t pid = std::stoi(text);
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(eventually([pid] { return process_gone(pid); }));
    }
  }
};

// The open descriptors of a process that point into the agent home.
std::map<int, std::string> fds_into(pid_t pid, const fs::path& agent) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(agent.string())) {
      out[std::stoi(entry.path().filename().string())] = target.filename().string();
    }
  }
  return out;
}

TEST(AgentStart, NotInstalledTouchesNothing) {
  TempHome home;
  EXPECT_EQ(outcome(agent_start()), "error: agent isn't installed yet");
  EXPECT_FALSE(fs::exists(home.agent()));

  fs::create_directories(home.agent() / "venv/bin");
  write_file(home.agent() / "venv/bin/python", FAKE_PYTHON, true);
  EXPECT_EQ(outcome(agent_start()), "error: agent isn't installed yet");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.agent())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"venv"});
}

TEST(AgentStart, MissingInterpreter) {
  TempHome home;
  write_file(home.agent() / "config.yaml", "node_id: n-1\n");
  write_file(home.agent() / "agent.log", "old agent output\n");
  write_file(home.agent() / "gateway.log", "old gateway output\n");
  EXPECT_EQ(outcome(agent_start()), "error: could not start --daemon: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(home.agent() / "agent.log"));
  EXPECT_EQ(slurp(home.agent() / "agent.log"), "");
  EXPECT_EQ(slurp(home.agent() / "gateway.log"), "old gateway output\n");
  EXPECT_FALSE(fs::exists(home.agent() / "agent.pid"));
  EXPECT_FALSE(fs::exists(home.agent() / "gateway.pid"));
}

TEST(AgentStart, InterpreterNotExecutable) {
  TempHome home;
  write_file(home.agent() / "config.yaml", "node_id: n-1\n");
  write_file(home.agent() / "venv/bin/python", FAKE_PYTHON, false);
  fs::permissions(home.agent() / "venv/bin/python", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(outcome(agent_start()), "error: could not start --daemon: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(home.agent() / "agent.pid"));
}

TEST(AgentStartStop, LaunchesBothThenStopsBoth) {
  InstalledHome home;
  const fs::path agent = home.agent();
  // agent.log is emptied, gateway.log created.
  write_file(agent / "agent.log", "earlier agent output that is longer than the new one\n");
  const mode_t old_mask = ::umask(0);
  Status started = agent_start();
  ::umask(old_mask);
  ASSERT_EQ(outcome(started), "ok");

  Launch agent_proc = wait_run(agent, "daemon");
  Launch gateway_proc = wait_run(agent, "gateway");
  const std::string home_dir = fs::canonical(agent).string();
  EXPECT_EQ(agent_proc.args, (std::vector<std::string>{"main.py", "--config", "config.yaml", "--daemon"}));
  EXPECT_EQ(gateway_proc.args, (std::vector<std::string>{"main.py", "--config", "config.yaml", "--gateway"}));
  EXPECT_EQ(agent_proc.cwd, home_dir);
  EXPECT_EQ(gateway_proc.cwd, home_dir);

  // Only the digits, no line break; both logs emptied and shared by both streams.
  EXPECT_EQ(slurp(agent / "agent.pid"), std::to_string(agent_proc.pid));
  EXPECT_EQ(slurp(agent / "gateway.pid"), std::to_string(gateway_proc.pid));
  EXPECT_EQ(slurp(agent / "agent.log"), "out daemon\nerr daemon\n");
  EXPECT_EQ(slurp(agent / "gateway.log"), "out gateway\nerr gateway\n");
  for (const char* name : {"gateway.log", "agent.pid", "gateway.pid"}) {
    EXPECT_EQ(fs::status(agent / name).permissions() & fs::perms::all, fs::perms(0666)) << name;
  }

  // Each process holds its own log on stdout and stderr and nothing else of ours
  // (looked at once the fake has become sleep, past the shell's own script).
  auto comm = [](pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/comm"); };
  EXPECT_TRUE(eventually([&] { return comm(agent_proc.pid) == "sleep\n" && comm(gateway_proc.pid) == "sleep\n"; }));
  EXPECT_EQ(fds_into(agent_proc.pid, agent), (std::map<int, std::string>{{1, "agent.log"}, {2, "agent.log"}}));
  EXPECT_EQ(fds_into(gateway_proc.pid, agent), (std::map<int, std::string>{{1, "gateway.log"}, {2, "gateway.log"}}));

  EXPECT_TRUE(agent_status().running);

  FakeKill kill;
  EXPECT_EQ(outcome(agent_stop()), "ok");
  EXPECT_EQ(kill.calls(),
            (std::vector<std::string>{std::to_string(gateway_proc.pid) + "|", std::to_string(agent_proc.pid) + "|"}));
  EXPECT_FALSE(fs::exists(agent / "agent.pid"));
  EXPECT_FALSE(fs::exists(agent / "gateway.pid"));
  // TERM ends both, and the reaping threads leave no zombie for kill -0 to find.
  EXPECT_TRUE(eventually([&] { return process_gone(agent_proc.pid) && process_gone(gateway_proc.pid); }));
  write_file(agent / "agent.pid", std::to_string(agent_proc.pid));
  EXPECT_FALSE(agent_status().running);
}

TEST(AgentStart, GatewayFailureLeavesTheAgentRunning) {
  InstalledHome home;
  fs::create_directories(home.agent() / "gateway.log");
  EXPECT_EQ(outcome(agent_start()), "error: Is a directory (os error 21)");
  Launch agent_proc = wait_run(home.agent(), "daemon");
  EXPECT_EQ(slurp(home.agent() / "agent.pid"), std::to_string(agent_proc.pid));
  EXPECT_FALSE(fs::exists(home.agent() / "gateway.pid"));
  EXPECT_FALSE(fs::exists(home.agent() / "gateway.run"));
  EXPECT_TRUE(agent_status().running);
}

std::set<pid_t> children() {
  auto list = test::children_of(::getpid());
  return {list.begin(), list.end()};
}

TEST(AgentStart, UnwritablePidFileEndsTheLaunchedProcess) {
  InstalledHome home;
  fs::create_directories(home.agent() / "agent.pid");
  const std::set<pid_t> before = children();
  EXPECT_EQ(outcome(agent_start()), "error: Is a directory (os error 21)");
  // An untracked agent would run on unseen, and the next start would add a second one.
  EXPECT_TRUE(eventually([&] { return children() == before; })) << "the launched process is still running";
  EXPECT_TRUE(fs::is_directory(home.agent() / "agent.pid"));
  EXPECT_FALSE(fs::exists(home.agent() / "gateway.log"));
  EXPECT_FALSE(fs::exists(home.agent() / "gateway.pid"));
}

// The pid and log files are the application's own: a symbolic link or
// anything but a regular file in their place is refused, nothing is written
// through it, the start never blocks on it, and no process is left running
// without its pid file.
TEST(AgentStart, WritesPidAndLogFilesOnlyAsPlainFiles) {
  struct Row {
    std::string name;
    std::string entry;
    std::string kind;  // "link" to a file of the user's, or "fifo"
    std::string error;
    size_t left_running;  // the agent process stays when only the gateway fails
  };
  const std::string loop = "error: Too many levels of symbolic links (os error 40)";
  const Row rows[] = {
      {"agent.log linked elsewhere", "agent.log", "link", loop, 0},
      {"agent.pid linked elsewhere", "agent.pid", "link", loop, 0},
      {"gateway.log linked elsewhere", "gateway.log", "link", loop, 1},
      {"gateway.pid linked elsewhere", "gateway.pid", "link", loop, 1},
      {"agent.log a FIFO", "agent.log", "fifo", "error: No such device or address (os error 6)", 0},
      {"agent.pid a FIFO", "agent.pid", "fifo", "error: No such device or address (os error 6)", 0},
  };
  for (const Row& row : rows) {
    InstalledHome home;
    test::OrphanReaper reaper;
    const fs::path entry = home.agent() / row.entry;
    const fs::path precious = home.dir.path / "notes.txt";
    write_file(precious, "unsaved work\n");
    if (row.kind == "link") fs::create_symlink(precious, entry);
    if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    }
    test::Driver driver({{"HOME", home.dir.path.string()}});
    nlohmann::json answer;
    try {
      answer = driver.call("agent_start", nullptr, 20s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(answer, test::rejected(row.error.substr(7))) << row.name;
    EXPECT_EQ(slurp(precious), "unsaved work\n") << row.name;
    EXPECT_EQ(fs::symlink_status(entry).type(), row.kind == "link" ? fs::file_type::symlink : fs::file_type::fifo)
        << row.name;
    EXPECT_TRUE(eventually([&] { return test::children_of(driver.pid).size() == row.left_running; }))
        << row.name << ": " << test::children_of(driver.pid).size() << " processes left";
  }
}

// A file of the user's hard-linked into the agent home keeps its content: a
// pid file is written anew and renamed into place, and a log with another
// name is replaced by a new file rather than emptied.
TEST(AgentStart, AnotherNameOfItsFilesKeepsItsContent) {
  for (const std::string entry : {"agent.pid", "gateway.pid", "agent.log", "gateway.log"}) {
    InstalledHome home;
    const fs::path agent = home.agent();
    const fs::path precious = home.dir.path / "notes.txt";
    write_file(precious, "unsaved work\n");
    fs::create_hard_link(precious, agent / entry);
    ASSERT_EQ(outcome(agent_start()), "ok") << entry;
    Launch agent_proc = wait_run(agent, "daemon");
    Launch gateway_proc = wait_run(agent, "gateway");
    EXPECT_EQ(slurp(precious), "unsaved work\n") << entry;
    EXPECT_EQ(fs::hard_link_count(precious), 1u) << entry;
    EXPECT_EQ(slurp(agent / "agent.pid"), std::to_string(agent_proc.pid)) << entry;
    EXPECT_EQ(slurp(agent / "gateway.pid"), std::to_string(gateway_proc.pid)) << entry;
    EXPECT_EQ(slurp(agent / "agent.log"), "out daemon\nerr daemon\n") << entry;
    EXPECT_EQ(slurp(agent / "gateway.log"), "out gateway\nerr gateway\n") << entry;
    EXPECT_EQ(fs::hard_link_count(agent / entry), 1u) << entry;
  }
}

TEST(AgentStop, SignalsOnlyValidPidsAndRemovesEveryFile) {
  struct Row {
    std::optional<std::string> gateway;
    std::optional<std::string> agent;
    std::vector<std::string> calls;
  };
  const std::string dead = std::to_string(test::dead_pid());
  const Row rows[] = {
      {std::nullopt, std::nullopt, {}},
      {"letters", "  4242\n", {"4242|"}},
      {"+04242", "", {"4242|"}},
      {"0", "-5", {}},
      {"12 34", "-", {}},
      {dead, std::nullopt, {dead + "|"}},
  };
  for (const Row& row : rows) {
    TempHome home;
    FakeKill kill("", false);
    if (row.gateway) write_file(home.agent() / "gateway.pid", *row.gateway);
    if (row.agent) write_file(home.agent() / "agent.pid", *row.agent);
    EXPECT_EQ(outcome(agent_stop()), "ok");
    EXPECT_EQ(kill.calls(), row.calls) << row.gateway.value_or("(none)") << " / " << row.agent.value_or("(none)");
    EXPECT_FALSE(fs::exists(home.agent() / "gateway.pid"));
    EXPECT_FALSE(fs::exists(home.agent() / "agent.pid"));
  }
}

TEST(AgentStop, FinishesTheGatewayBeforeReadingTheAgent) {
  TempHome home;
  // Each kill also notes which pid files exist at that moment.
  FakeKill kill("for f in '" + home.agent().string() + "'/*.pid; do [ -e \"$f\" ] && basename \"$f\" >> \"$LOG\"; done",
                false);
  write_file(home.agent() / "gateway.pid", "4343");
  write_file(home.agent() / "agent.pid", "4242");
  EXPECT_EQ(outcome(agent_stop()), "ok");
  EXPECT_EQ(kill.calls(), (std::vector<std::string>{"4343|", "agent.pid", "gateway.pid", "4242|", "agent.pid"}));
}

TEST(AgentStop, KillMissingStillRemovesThePidFiles) {
  TempHome home;
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path.string());
  write_file(home.agent() / "gateway.pid", "4343");
  write_file(home.agent() / "agent.pid", "4242");
  EXPECT_EQ(outcome(agent_stop()), "ok");
  EXPECT_FALSE(fs::exists(home.agent() / "gateway.pid"));
  EXPECT_FALSE(fs::exists(home.agent() / "agent.pid"));
}

}  // namespace
}  // namespace velmora
