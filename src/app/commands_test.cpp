// The command table as the page meets it, through bridge-driver: names,
// argument decoding, answers, and the commands built beside it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "support/support.h"

namespace velmora {
namespace {

using json = nlohmann::json;
using test::Driver;
using test::eventually;
using test::slurp;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary HOME and a directory of fake utilities first on PATH; the
// opener records how it was called in `opened`.
struct Bench {
  Bench() {
    write_file(bin.path / "xdg-open",
               "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" + (bin.path / "opened.tmp").string() +
                   "'\nmv '" + (bin.path / "opened.tmp").string() + "' '" + opened().string() + "'\n",
               true);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.path.string()}, {"PATH", bin.path.string() + ":/usr/bin:/bin"}};
  }
  fs::path agent() const { return home.path / ".norvik-agent"; }
  fs::path opened() const { return bin.path / "opened"; }
  // The opener's record once it has run: its argument count, a line break, its argument.
  std::string wait_opened() {
    EXPECT_TRUE(eventually([&] { return fs::exists(opened()); })) << "the opener never ran";
    std::string record = slurp(opened());
    fs::remove(opened());
    return record;
  }
  test::OrphanReaper reaper;
  TempDir home;
  TempDir bin;
};

json error(const std::string& text) { return test::rejected(text); }
const json NULL_RESULT = test::resolved();

TEST(Bridge, EveryCommandIsInTheTable) {
  Bench bench;
  Driver driver(bench.env());
  EXPECT_TRUE(driver.call("agent_status")["value"].is_object());
  EXPECT_EQ(driver.call("agent_start"), error("agent isn't installed yet"));
  EXPECT_EQ(driver.call("agent_stop"), NULL_RESULT);
  EXPECT_EQ(driver.call("logout"), NULL_RESULT);
  EXPECT_EQ(driver.call("open_url", {{"url", "https://velmora.example/"}}), NULL_RESULT);
  EXPECT_EQ(bench.wait_opened(), "1\nhttps://velmora.example/");
  EXPECT_EQ(driver.call("remove_device"), NULL_RESULT);
  // Refused for their arguments, so they are known and never run here.
  for (const char* name : {"login", "add_device"}) {
    json answer = driver.call(name);
    ASSERT_TRUE(answer.contains("error")) << name;
    EXPECT_NE(answer["error"], unknown_command_text(name)) << name;
  }
  EXPECT_EQ(driver.finish(), 0);
}

// The window's main thread never waits for a process: every command that
// starts one or waits for one runs on a worker; the rest, and a name not in
// the table, are answered on the main thread.
TEST(Bridge, CommandsThatRunAProcessRunOnAWorker) {
  for (const char* name : {"agent_status", "agent_start", "agent_stop", "open_url"}) {
    EXPECT_EQ(runs_on(name), Runs::worker) << name;
  }
  for (const char* name : {"login", "logout", "add_device", "remove_device", "nope", "__test_emit_burst"}) {
    EXPECT_EQ(runs_on(name), Runs::main_thread) << name;
  }
}

TEST(Bridge, UnknownNamesGetTheShellsText) {
  Bench bench;
  Driver driver(bench.env());
  for (const char* name : {"nope", "Agent_Status", "agent_status ", "agentStatus", ""}) {
    EXPECT_EQ(driver.call(name, {{"url", "x"}}), error(unknown_command_text(name))) << name;
  }
  EXPECT_FALSE(unknown_command_text("nope").empty());
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Bridge, ArgumentsAreDecodedExactlyAsStrings) {
  struct Row {
    std::string command;
    json args;  // null: the call carries no argument object
    std::string key;
  };
  const Row rows[] = {
      {"open_url", nullptr, "url"},
      {"open_url", json::object(), "url"},
      {"open_url", {{"URL", "https://x"}}, "url"},
      {"open_url", {{"url", 5}}, "url"},
      {"open_url", {{"url", nullptr}}, "url"},
      {"open_url", {{"url", true}}, "url"},
      {"open_url", {{"url", json::array({"https://x"})}}, "url"},
      {"open_url", {{"url", {{"href", "https://x"}}}}, "url"},
      {"open_url", json::array({"https://x"}), "url"},
      {"open_url", "https://x", "url"},
      {"add_device", {{"name", 42}}, "name"},
      {"add_device", {{"Name", "laptop"}}, "name"},
      {"login", {{"consoleURL", "https://c"}, {"email", "a@b"}, {"password", "pw"}}, "consoleUrl"},
      {"login", {{"consoleUrl", "https://c"}, {"email", 7}, {"password", "pw"}}, "email"},
      {"login", {{"consoleUrl", "https://c"}, {"email", "a@b"}}, "password"},
  };
  Bench bench;
  Driver driver(bench.env());
  for (const Row& row : rows) {
    json answer = driver.call(row.command, row.args);
    ASSERT_TRUE(answer.contains("error")) << row.command << ' ' << row.args.dump();
    const std::string text = answer["error"];
    EXPECT_NE(text.find(row.key), std::string::npos) << text;
    EXPECT_NE(text.find(row.command), std::string::npos) << text;
  }
  // Nothing ran: no opener, no sign-in outcome.
  EXPECT_EQ(driver.call("logout"), NULL_RESULT);
  EXPECT_FALSE(fs::exists(bench.opened()));
  EXPECT_TRUE(driver.payloads("login_done").empty());
  EXPECT_TRUE(driver.payloads("add_device_done").empty());

  // Keys a command does not know are ignored.
  EXPECT_EQ(driver.call("open_url", {{"url", "https://x/"}, {"URL", 1}, {"extra", {{"a", 1}}}}), NULL_RESULT);
  EXPECT_EQ(bench.wait_opened(), "1\nhttps://x/");
  EXPECT_EQ(driver.call("agent_stop", {{"force", true}}), NULL_RESULT);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Bridge, AgentStatusOnTheWire) {
  Bench bench;
  Driver driver(bench.env());
  driver.send_raw(R"({"call":"null\nagent_status"})");
  EXPECT_EQ(driver.next_raw_line(),
            R"({"answer":{"ok":true,"value":{"installed":false,"running":false,"node_id":null,"console_url":null,)"
            R"("agent_dir":")" +
                bench.agent().string() + R"(","signed_in":false}}})");

  write_file(bench.agent() / "config.yaml", "console_url: https://console.example\nnode_id: \"0042\"\n");
  driver.send_raw(R"({"call":"{}\nagent_status"})");
  EXPECT_EQ(driver.next_raw_line(),
            R"({"answer":{"ok":true,"value":{"installed":true,"running":false,"node_id":"0042",)"
            R"("console_url":"https://console.example","agent_dir":")" +
                bench.agent().string() + R"(","signed_in":false}}})");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(Bridge, AgentDirIsLossyUtf8) {
  Bench bench;
  const fs::path home = bench.home.path / "h\xff";
  Driver driver({{"HOME", home.string()}});
  EXPECT_EQ(driver.call("agent_status")["value"]["agent_dir"], (bench.home.path / "h\uFFFD/.norvik-agent").string());
  EXPECT_EQ(driver.finish(), 0);
}

// The agent's interpreter, faked: records its pid and working directory, then
// becomes a sleep that TERM ends.
constexpr const char* FAKE_PYTHON = R"(#!/bin/sh
{ echo $$; pwd -P; } > "${4#--}.run.tmp"
mv "${4#--}.run.tmp" "${4#--}.run"
exec sleep 60
)";

TEST(Bridge, StartAndStopWithARelativeHome) {
  // HOME "." makes the agent home relative to the application's directory.
  Bench bench;
  Driver failing({{"HOME", "."}}, bench.home.path);
  write_file(bench.agent() / "config.yaml", "node_id: n-1\n");
  EXPECT_EQ(failing.call("agent_start"), error("could not start --daemon: No such file or directory (os error 2)"));
  EXPECT_EQ(failing.finish(), 0);

  write_file(bench.agent() / "venv/bin/python", FAKE_PYTHON, true);
  Driver driver({{"HOME", "."}}, bench.home.path);
  ASSERT_EQ(driver.call("agent_start"), NULL_RESULT);
  std::vector<pid_t> pids;
  for (const char* name : {"daemon", "gateway"}) {
    const fs::path run = bench.agent() / (std::string(name) + ".run");
    ASSERT_TRUE(eventually([&] { return fs::exists(run); })) << name;
    std::istringstream record(slurp(run));
    std::string pid, cwd;
    std::getline(record, pid);
    std::getline(record, cwd);
    EXPECT_EQ(cwd, fs::canonical(bench.agent()).string());
    pids.push_back(std::stoi(pid));
  }
  EXPECT_EQ(slurp(bench.agent() / "agent.pid"), std::to_string(pids[0]));
  EXPECT_EQ(slurp(bench.agent() / "gateway.pid"), std::to_string(pids[1]));
  json status = driver.call("agent_status")["value"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["agent_dir"], "./.norvik-agent");

  EXPECT_EQ(driver.call("agent_stop"), NULL_RESULT);
  EXPECT_FALSE(fs::exists(bench.agent() / "agent.pid"));
  EXPECT_FALSE(fs::exists(bench.agent() / "gateway.pid"));
  // Stopped and reaped by the driver: no zombie left for kill -0 to find.
  EXPECT_TRUE(eventually([&] { return test::children_of(driver.pid).empty(); }));
  write_file(bench.agent() / "agent.pid", std::to_string(pids[0]));
  EXPECT_EQ(driver.call("agent_status")["value"]["running"], false);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(OpenUrl, PassesTheUrlAsOneArgumentByteForByte) {
  const std::string urls[] = {
      "mailto:support@velmora.example?subject=Problem%20report&body=Steps%3A%0A1.%20%E2%80%A6%0A%25%20done%2B",
      "https://x.example/a b;$(touch pwned)`id`'q'\"d\"|&>\\\u00e9\u2014",
      "",
      "not a url at all",
  };
  Bench bench;
  Driver driver(bench.env());
  for (const std::string& url : urls) {
    EXPECT_EQ(driver.call("open_url", {{"url", url}}), NULL_RESULT) << url;
    EXPECT_EQ(bench.wait_opened(), "1\n" + url);
  }
  EXPECT_FALSE(fs::exists(bench.home.path / "pwned"));
  // Every finished opener has been reaped without the command waiting for it.
  EXPECT_TRUE(eventually([&] { return test::children_of(driver.pid).empty(); }));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(OpenUrl, MissingOpenerIsTheSystemsText) {
  TempDir home;
  TempDir empty;
  Driver driver({{"HOME", home.path.string()}, {"PATH", empty.path.string()}});
  EXPECT_EQ(driver.call("open_url", {{"url", "https://x"}}), error("No such file or directory (os error 2)"));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace velmora
