// bridge-driver's line protocol: one answer line per command line, in order;
// none for a tray line; events as their own lines; ending at once.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "support/support.h"

namespace velmora {
namespace {

using test::Driver;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A driver in a temporary HOME, with fake utilities first on PATH.
struct Sandbox {
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.path.string()}, {"PATH", bin.path.string() + ":/usr/bin:/bin"}};
  }
  test::OrphanReaper reaper;
  TempDir home;
  TempDir bin;
};

// Every raw line the driver prints until it ends its output.
std::vector<std::string> lines_until_end(Driver& driver) {
  std::vector<std::string> out;
  while (auto line = driver.next_raw_line(30s)) out.push_back(*line);
  return out;
}

TEST(BridgeDriver, MalformedLinesGetAnErrorAndTheDriverGoesOn) {
  const std::string lines[] = {
      "",
      "not json",
      "{\"cmd\":",
      "[1,2]",
      "\"agent_status\"",
      "{}",
      R"({"args":{}})",
      R"({"cmd":5})",
      R"({"cmd":null})",
      R"({"tray":5})",
      "{\"cmd\":\"open_url\",\"args\":{\"url\":\"\xff\"}}",
  };
  Sandbox box;
  Driver driver(box.env());
  for (const std::string& line : lines) {
    driver.send_raw(line);
    auto answer = driver.next_line();
    ASSERT_TRUE(answer) << line;
    ASSERT_TRUE(answer->is_object()) << line;
    EXPECT_EQ(answer->size(), 1u) << line;
    EXPECT_TRUE((*answer)["error"].is_string()) << line;
  }
  EXPECT_EQ(driver.call("logout"), (nlohmann::json{{"result", nullptr}}));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, DeepInputGetsAnAnswerAndTheDriverGoesOn) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string open_only(100'000, '[');
  const std::string lines[] = {
      R"({"cmd":"add_device","args":)" + deep + "}",
      R"({"cmd":"add_device","args":{"name":)" + deep + "}}",
      // Keys a command does not know are ignored, however deep: signed out, add_device refuses.
      R"({"cmd":"add_device","args":{"name":"n","more":)" + deep + "}}",
      R"({"cmd":)" + deep + "}",
      R"({"tray":)" + deep + "}",
      deep,
      R"({"cmd":"add_device","args":)" + open_only,
  };
  Sandbox box;
  Driver driver(box.env());
  for (const std::string& line : lines) {
    driver.send_raw(line);
    auto answer = driver.next_line();
    ASSERT_TRUE(answer) << line.substr(0, 60);
    if (line.find("\"more\"") != std::string::npos) {
      EXPECT_EQ(*answer, (nlohmann::json{{"error", "not signed in"}}));
    }
    ASSERT_TRUE(answer->is_object()) << line.substr(0, 60);
    EXPECT_TRUE((*answer)["error"].is_string()) << line.substr(0, 60) << " " << answer->dump();
  }
  EXPECT_EQ(driver.call("logout"), (nlohmann::json{{"result", nullptr}}));
  EXPECT_EQ(driver.finish(), 0);
}

// The answer to the next command line, past any events.
nlohmann::json answer_to(Driver& driver, const std::string& line) {
  driver.send_raw(line);
  for (;;) {
    auto answer = driver.next_line();
    if (!answer) return "no answer";
    if (!answer->contains("event")) return *answer;
  }
}

// However deep a value, the answer is the one to the same line with a shallow
// array in its place: under each key of every command and under a key it does
// not know (each followed by one more key), as the argument object, and as the
// whole line.
TEST(BridgeDriver, ADeepValueAnywhereIsAnsweredAsAShallowOne) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string shallow = "[[]]";
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"agent_status", {}}, {"agent_start", {}}, {"agent_stop", {}}, {"login", {"consoleUrl", "email", "password"}},
      {"logout", {}},       {"add_device", {"name"}}, {"remove_device", {}}, {"open_url", {"url"}},
  };
  const std::map<std::string, std::string> valid = {
      {"consoleUrl", "http://127.0.0.1:" + std::to_string(test::closed_port())},
      {"email", "ada@example.org"},
      {"password", "p"},
      {"name", "n"},
      {"url", "https://example.org/"},
      {"unknown", "u"},
  };
  // The command line with `value` under the key `at`, or as the argument object when `at` is empty.
  auto line_with = [&](const std::string& cmd, std::vector<std::string> keys, const std::string& at,
                       const std::string& value) {
    if (at.empty()) return R"({"cmd":")" + cmd + R"(","args":)" + value + R"(,"then":1})";
    keys.push_back("unknown");
    std::string args;
    for (const std::string& key : keys) {
      args += (args.empty() ? "\"" : ",\"") + key + "\":" + (key == at ? value : "\"" + valid.at(key) + "\"");
    }
    return R"({"cmd":")" + cmd + R"(","args":{)" + args + R"(,"then":"t"}})";
  };
  Sandbox box;
  write_file(box.bin.path / "xdg-open", "#!/bin/sh\nexit 0\n", true);
  Driver driver(box.env());
  for (const auto& [cmd, keys] : commands) {
    std::vector<std::string> places = keys;
    places.push_back("unknown");
    places.push_back("");
    for (const std::string& at : places) {
      SCOPED_TRACE(cmd + " / " + (at.empty() ? "args" : at));
      const nlohmann::json as_shallow = answer_to(driver, line_with(cmd, keys, at, shallow));
      EXPECT_EQ(answer_to(driver, line_with(cmd, keys, at, deep)), as_shallow);
    }
  }
  EXPECT_EQ(answer_to(driver, deep), answer_to(driver, shallow));
  EXPECT_EQ(driver.call("logout"), (nlohmann::json{{"result", nullptr}}));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, AnswersInInputOrderAndNothingForTrayLines) {
  Sandbox box;
  Driver driver(box.env());
  // All at once: each command line is answered in turn; tray lines are not.
  driver.send_raw(R"({"cmd":"first"})" "\n" R"({"tray":"show"})" "\n" R"({"tray":"no-such-item"})" "\n"
                  R"({"cmd":"logout"})" "\n" R"({"tray":"uninstall"})" "\n" R"({"cmd":"third"})");
  EXPECT_EQ(driver.next_raw_line(), R"({"error":")" + unknown_command_text("first") + R"("})");
  EXPECT_EQ(driver.next_raw_line(), R"({"result":null})");
  EXPECT_EQ(driver.next_raw_line(), R"({"event":"uninstall_requested","payload":null})");
  EXPECT_EQ(driver.next_raw_line(), R"({"error":")" + unknown_command_text("third") + R"("})");
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, QuitEndsWithZeroAndAnswersNothingMore) {
  Sandbox box;
  Driver driver(box.env());
  driver.send_raw(R"({"tray":"quit"})" "\n" R"({"cmd":"logout"})");
  EXPECT_EQ(lines_until_end(driver), std::vector<std::string>{});
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, EndOfInputEndsAtOnceWithoutWaitingForBackgroundWork) {
  Sandbox box;
  // An opener that outlives the driver by far: the driver must not wait for it.
  const fs::path started = box.bin.path / "started";
  write_file(box.bin.path / "xdg-open", "#!/bin/sh\necho $$ > '" + started.string() + "'\nexec sleep 300 >/dev/null\n", true);
  Driver driver(box.env());
  EXPECT_EQ(driver.call("open_url", {{"url", "https://x"}}), (nlohmann::json{{"result", nullptr}}));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (test::slurp(started).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(test::slurp(started).empty()) << "the opener never started";
  const pid_t opener = std::stoi(test::slurp(started));
  // finish() gives up (and answers -1) long before the opener's sleep would end.
  EXPECT_EQ(driver.finish(20s), 0);
  EXPECT_EQ(::kill(opener, 0), 0) << "the opener should still be running";
}

}  // namespace
}  // namespace velmora
