#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_support.h"
#include "console/session.h"

namespace velmora {
namespace {

using test::FakeKill;
using test::LiveProcess;
using test::TempHome;
using test::write_file;
namespace fs = std::filesystem;

TEST(AgentStatusJson, SixMembersInOrderWithNulls) {
  AgentStatus status;
  status.agent_dir = "/home/u/.norvik-agent";
  EXPECT_EQ(to_json(status),
            R"({"installed":false,"running":false,"node_id":null,"console_url":null,)"
            R"("agent_dir":"/home/u/.norvik-agent","signed_in":false})");

  status = {true, true, "n-\"1\"", "", "/h\xff/\xc3\xa9", true};
  EXPECT_EQ(to_json(status),
            R"({"installed":true,"running":true,"node_id":"n-\"1\"","console_url":"",)"
            "\"agent_dir\":\"/h\xEF\xBF\xBD/\xC3\xA9\",\"signed_in\":true}");
}

TEST(PidRunning, RunsKillWithThePlainPidOrNotAtAll) {
  struct Row {
    std::string text;
    std::vector<std::string> calls;
  };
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
  EXPECT_TRUE(pid_running(home.agent() / "agent.pid"));
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path.string());
  EXPECT_FALSE(pid_running(home.agent() / "agent.pid"));
}

TEST(AgentStatus, LiveAgentMeansRunningWithoutLookingAtTheGateway) {
  TempHome home;
  FakeKill kill;
  LiveProcess agent;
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
      {"config.yaml", [](const fs::path& a) { write_file(a / "config.yaml", "node_id: n-1\nconsole_url: https://c\n"); },
       true, "n-1", "https://c"},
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

TEST(AgentStatus, SignedInWithoutCreatingTheSession) {
  TempHome home;
  ASSERT_EQ(session_if_created(), nullptr) << "the session must not exist before this test";
  EXPECT_FALSE(agent_status().signed_in);
  EXPECT_EQ(session_if_created(), nullptr);
  {
    std::lock_guard lock(session().mutex);
    session().value.token = "";
  }
  EXPECT_TRUE(agent_status().signed_in);
  logout();
  EXPECT_FALSE(agent_status().signed_in);
}

}  // namespace
}  // namespace velmora
