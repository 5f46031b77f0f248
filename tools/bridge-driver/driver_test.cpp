// bridge-driver's line protocol: one answer line per call line, in order,
// the page's answer text to the page's call text; none for a tray line;
// events as their own lines; ending at once.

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

// The answer line to a call: the page's answer text, verbatim.
std::string answer_line(const std::string& page_answer) { return R"({"answer":)" + page_answer + "}"; }
const std::string RESOLVED_NULL = answer_line(R"({"ok":true,"value":null})");
std::string rejected_line(const std::string& text) {
  return answer_line(R"({"ok":false,"error":)" + nlohmann::json(text).dump() + "}");
}

TEST(BridgeDriver, MalformedLinesGetAnErrorAndTheDriverGoesOn) {
  const std::string lines[] = {
      "",
      "not json",
      "{\"call\":",
      "[1,2]",
      "\"null\\nagent_status\"",
      "{}",
      R"({"cmd":"agent_status"})",
      R"({"call":5})",
      R"({"call":null})",
      R"({"call":{"args":null,"name":"logout"}})",
      R"({"tray":5})",
      "{\"call\":\"{\\\"url\\\":\\\"\xff\\\"}\\nopen_url\"}",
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
  EXPECT_EQ(driver.call("logout"), test::resolved());
  EXPECT_EQ(driver.finish(), 0);
}

// A call's text is read as the page's is: the arguments' text up to the
// first line break (no JSON text: no arguments), the name all after it.
TEST(BridgeDriver, TheCallTextIsReadAsThePagesIs) {
  const std::pair<std::string, std::string> rows[] = {
      {"null\nlogout", RESOLVED_NULL},
      {"{}\nlogout", RESOLVED_NULL},
      {"\nlogout", RESOLVED_NULL},
      {"not json\nlogout", RESOLVED_NULL},
      {"{\"email\":\"a\"}\nlogout", RESOLVED_NULL},
      {"{\"url\":5}\nopen_url", rejected_line(decode_args("open_url", Json{{"url", 5}}).error())},
      {"{\"url\":\"x\"\nopen_url", rejected_line(decode_args("open_url", nullptr).error())},
      {"null\nx\nlogout", rejected_line(unknown_command_text("x\nlogout"))},
      {"null\nlogout\n", rejected_line(unknown_command_text("logout\n"))},
      {"logout", rejected_line(unknown_command_text(""))},
      {"", rejected_line(unknown_command_text(""))},
  };
  Sandbox box;
  Driver driver(box.env());
  for (const auto& [text, line] : rows) {
    driver.send_raw(test::call_text_line(text));
    EXPECT_EQ(driver.next_raw_line(), line) << text;
  }
  EXPECT_EQ(driver.finish(), 0);
}

// Each line is answered, deep as it may be: a call (the answer to its text,
// decoded as the page's), or an error line.
TEST(BridgeDriver, DeepInputGetsAnAnswerAndTheDriverGoesOn) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string open_only(100'000, '[');
  const std::pair<std::string, std::string> lines[] = {
      {test::call_text_line(deep + "\nadd_device"), "answer"},
      {test::call_text_line(R"({"name":)" + deep + "}\nadd_device"), "answer"},
      // Keys a command does not know are ignored, however deep: signed out, add_device refuses.
      {test::call_text_line(R"({"name":"n","more":)" + deep + "}\nadd_device"), rejected_line("not signed in")},
      {test::call_text_line(open_only + "\nadd_device"), "answer"},
      {R"({"call":)" + deep + "}", "error"},
      {R"({"tray":)" + deep + "}", "error"},
      {deep, "error"},
      {R"({"call":)" + open_only, "error"},
  };
  Sandbox box;
  Driver driver(box.env());
  for (const auto& [line, want] : lines) {
    driver.send_raw(line);
    auto raw = driver.next_raw_line();
    ASSERT_TRUE(raw) << line.substr(0, 60);
    if (want.starts_with("{")) {
      EXPECT_EQ(*raw, want);
      continue;
    }
    const nlohmann::json answer = nlohmann::json::parse(*raw);
    const nlohmann::json& error = want == "answer" ? answer["answer"]["error"] : answer["error"];
    EXPECT_TRUE(error.is_string()) << line.substr(0, 60) << " " << *raw;
  }
  EXPECT_EQ(driver.call("logout"), test::resolved());
  EXPECT_EQ(driver.finish(), 0);
}

// The answer to the next line, past any events.
nlohmann::json answer_to(Driver& driver, const std::string& line) {
  driver.send_raw(line);
  for (;;) {
    auto answer = driver.next_line();
    if (!answer) return "no answer";
    if (!answer->contains("event")) return *answer;
  }
}

// However deep a value, the answer is the one to the same call with a shallow
// array in its place: under each key of every command and under a key it does
// not know (each followed by one more key), and as the argument object; and
// the same for a whole line.
TEST(BridgeDriver, ADeepValueAnywhereIsAnsweredAsAShallowOne) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string shallow = "[[]]";
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"agent_status", {}},  {"agent_start", {}},
      {"agent_stop", {}},    {"login", {"consoleUrl", "email", "password"}},
      {"logout", {}},        {"add_device", {"name"}},
      {"remove_device", {}}, {"open_url", {"url"}},
  };
  const std::map<std::string, std::string> valid = {
      {"consoleUrl", "http://127.0.0.1:" + std::to_string(test::closed_port())},
      {"email", "ada@example.org"},
      {"password", "p"},
      {"name", "n"},
      {"url", "https://example.org/"},
      {"unknown", "u"},
  };
  // The call with `value` under the key `at`, or as the argument object when `at` is empty.
  auto line_with = [&](const std::string& cmd, std::vector<std::string> keys, const std::string& at,
                       const std::string& value) {
    if (at.empty()) return test::call_text_line(value + "\n" + cmd);
    keys.push_back("unknown");
    std::string args;
    for (const std::string& key : keys) {
      args += (args.empty() ? "\"" : ",\"") + key + "\":" + (key == at ? value : "\"" + valid.at(key) + "\"");
    }
    return test::call_text_line("{" + args + R"(,"then":"t"})" + "\n" + cmd);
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
  EXPECT_EQ(answer_to(driver, R"({"call":)" + deep + "}"), answer_to(driver, R"({"call":)" + shallow + "}"));
  EXPECT_EQ(driver.call("logout"), test::resolved());
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, AnswersInInputOrderAndNothingForTrayLines) {
  Sandbox box;
  Driver driver(box.env());
  // All at once: each call line is answered in turn; tray lines are not.
  driver.send_raw(test::call_line("first") +
                  "\n"
                  R"({"tray":"show"})"
                  "\n"
                  R"({"tray":"no-such-item"})"
                  "\n" +
                  test::call_line("logout") +
                  "\n"
                  R"({"tray":"uninstall"})"
                  "\n" +
                  test::call_line("third"));
  EXPECT_EQ(driver.next_raw_line(), rejected_line(unknown_command_text("first")));
  EXPECT_EQ(driver.next_raw_line(), RESOLVED_NULL);
  EXPECT_EQ(driver.next_raw_line(), R"({"event":"uninstall_requested","payload":null})");
  EXPECT_EQ(driver.next_raw_line(), rejected_line(unknown_command_text("third")));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, QuitEndsWithZeroAndAnswersNothingMore) {
  Sandbox box;
  Driver driver(box.env());
  driver.send_raw(R"({"tray":"quit"})"
                  "\n" +
                  test::call_line("logout"));
  EXPECT_EQ(lines_until_end(driver), std::vector<std::string>{});
  EXPECT_EQ(driver.finish(), 0);
}

TEST(BridgeDriver, EndOfInputEndsAtOnceWithoutWaitingForBackgroundWork) {
  Sandbox box;
  // An opener that outlives the driver by far: the driver must not wait for it.
  const fs::path started = box.bin.path / "started";
  write_file(box.bin.path / "xdg-open", "#!/bin/sh\necho $$ > '" + started.string() + "'\nexec sleep 300 >/dev/null\n",
             true);
  Driver driver(box.env());
  EXPECT_EQ(driver.call("open_url", {{"url", "https://x"}}), test::resolved());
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
