// When the agent counts as stopped on its own, and the notices of ended jobs,
// through sequences of calls and answers as the page and the window make them.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/events.h"
#include "app/notices.h"

namespace velmora {
namespace {

// A sequence, one step a word:
//   +  -         a status read begun and answered at once: running, not running
//   <status <stop <start <add <remove    a call arrives
//   >status+ >status-   its answer: running, not running
//   >stop >start >add >remove    answered well; with a final ! failed
//   added added!  removed removed!   the job's done event, ok or failed
//   ?start       whether Start from the notice may run now: y or n
// Each answer and ? gives one letter: k(eep), s(how), w(ithdraw), y, n.
std::string outcome(std::string_view steps) {
  // Each sequence starts from a fresh watch, so seen is unknown and every count is zero at its
  // first step.
  AgentWatch watch;
  // The doings count call_begins gave each unanswered call, oldest first under its short name. Two
  // calls of the same name are therefore answered in the order they arrived.
  std::map<std::string, std::vector<std::uint64_t>> open;
  std::string letters;
  // Passes one answer to call_answered and appends a letter for what it decides. The began value
  // must be the one saved when that call arrived, since a status read is weighed against it.
  const auto answer = [&](const std::string& command, const Result<Json>& value, std::uint64_t began) {
    switch (call_answered(watch, command, began, value)) {
      case StoppedNotice::keep:
        letters += 'k';
        break;
      case StoppedNotice::show:
        letters += 's';
        break;
      case StoppedNotice::withdraw:
        letters += 'w';
        break;
    }
  };
  const auto status = [](bool running) { return Result<Json>(Json{{"installed", true}, {"running", running}}); };
  std::istringstream words{std::string(steps)};
  for (std::string word; words >> word;) {
    // A read with nothing in between: call_begins runs as an argument, so its count is taken
    // before call_answered looks at the watch and the two always match here.
    if (word == "+" || word == "-") {
      answer("agent_status", status(word == "+"), call_begins(watch, "agent_status"));
    } else if (word[0] == '<') {
      // The short name keys the open calls, while the watch gets the full command: "add" becomes
      // "add_device" and "stop" becomes "agent_stop".
      const std::string name = word.substr(1);
      const std::string command = name == "add" ? "add_device" : name == "remove" ? "remove_device" : "agent_" + name;
      open[name].push_back(call_begins(watch, command));
    } else if (word[0] == '>') {
      std::string name = word.substr(1);
      const char last = name.back();
      // Only a final mark is cut off, so ">stop" keeps its whole name while ">status+" becomes
      // "status" and leaves '+' in last.
      if (last == '+' || last == '-' || last == '!') name.pop_back();
      const std::string command = name == "add" ? "add_device" : name == "remove" ? "remove_device" : "agent_" + name;
      // Needs an earlier '<' step of the same name that is still unanswered; front() on an empty
      // list is undefined behaviour.
      const std::uint64_t began = open[name].front();
      open[name].erase(open[name].begin());
      // A status answer here is always a well-formed one, and anything but '+' means not running.
      // Answers that fail or carry no usable value are tried in a test of their own below.
      if (name == "status") answer(command, status(last == '+'), began);
      else
        answer(command, last == '!' ? Result<Json>(fail("agent isn't installed yet")) : Result<Json>(nullptr), began);
    } else if (word == "?start") {
      // Asks without changing the watch, so ?start can stand anywhere in a sequence without
      // affecting the letters after it.
      letters += may_start_from_notice(watch) ? 'y' : 'n';
    } else {
      // Every word not matched above lands here as a job's end and adds no letter, so a job's
      // effect shows only in the letters of later steps.
      const bool failed = word.back() == '!';
      const std::string_view event = word.starts_with("added") ? ADD_DEVICE_DONE : REMOVE_DEVICE_DONE;
      (void)job_ended(watch, event, failed ? Json{{"error", "x"}, {"ok", false}} : Json{{"ok", true}});
    }
  }
  return letters;
}

// One sequence, with the letters expected from it: one for each answer and each ?start, none for a
// call's arrival or a job's end.
struct Case {
  const char* what;
  const char* steps;
  const char* letters;
};

// Traced for "+ + - - -": the first two reads set seen to running and withdraw; the third finds it
// not running after running, shows the notice and sets seen to stopped; the last two find it
// already stopped and keep. Overlaps are caught in two ways. In "+ <stop <status >status+" the
// count still matches, 1 and 1, but a control is under way. In "+ <status <remove >remove removed
// >status-" nothing is under way any more, but the read began at 0 and doings is now 3.
const Case CASES[] = {
    {"running, then not running: stopped on its own, once", "+ + - - -", "wwskk"},
    {"the first read after start finds it stopped", "- - +", "kkw"},
    {"the first read after start finds it running, later stopped", "+ -", "ws"},
    {"the user's Stop, then not running", "+ <stop >stop - -", "wkkk"},
    {"Stop takes a while: still running after it, then gone", "+ <stop >stop + + -", "wkwwk"},
    {"Restart: Stop then Start, then running, then killed", "+ <stop >stop <start >start + -", "wkwws"},
    {"the user's Start, then running, then killed", "- <start >start + -", "kwws"},
    {"a Start that failed withdraws nothing", "- <start >start! -", "kkk"},
    {"a read begun before Stop, answered running after it", "+ <status <stop >status+ >stop - -", "wkkkk"},
    {"a read begun before Stop, answered after it, not running", "+ <status <stop >status- >stop -", "wkkk"},
    {"a read while Stop runs finds it running", "+ <stop <status >status+ >stop -", "wkkk"},
    {"a read begun before Start, answered stopped after it", "- <status <start >start >status- + -", "kwkws"},
    {"an install under way: its reads do not count", "- <add >add + - added -", "kwkkk"},
    {"after an install the first read only sets the baseline", "- <add >add added + -", "kwws"},
    {"an install rejected (signed out) starts no job", "+ <add >add! -", "wks"},
    {"a removal under way while the agent runs", "+ <remove >remove + - removed - -", "wwkkkk"},
    {"after a removal, still running then gone: the removal stopped it", "+ <remove >remove removed + -", "wwwk"},
    {"a read answered while a job ended", "+ <status <remove >remove removed >status- -", "wwkk"},
    {"Start from the notice: only after it stopped on its own", "?start + ?start - ?start", "nwnsy"},
    {"Start from the notice: not while the page's Start runs", "+ - <start ?start >start ?start", "wsnwn"},
    {"Start from the notice: not during a job", "+ - <remove >remove ?start", "wswn"},
    {"stopped on its own again after running again", "+ - + - ", "wsws"},
};

// The description and the steps go into the failure text, because the letters alone don't tell
// which case went wrong.
TEST(StoppedOnItsOwn, SequencesOfReadsAndDoings) {
  for (const Case& c : CASES) EXPECT_EQ(outcome(c.steps), c.letters) << c.what << ": " << c.steps;
}

TEST(StoppedOnItsOwn, ReadsThatSayNothingCountForNothing) {
  // A failed call, an answer that is no object, a running that is no boolean, and an object
  // without running: each makes status_read return before it touches seen.
  for (const Result<Json>& answer : {Result<Json>(fail("x")), Result<Json>(Json(nullptr)),
                                     Result<Json>(Json{{"running", "yes"}}), Result<Json>(Json::object())}) {
    AgentWatch watch;
    // Sets seen to running first. From there a read wrongly taken as not running would give show,
    // which the next check would catch.
    EXPECT_EQ(call_answered(watch, "agent_status", call_begins(watch, "agent_status"), Json{{"running", true}}),
              StoppedNotice::withdraw);
    EXPECT_EQ(call_answered(watch, "agent_status", call_begins(watch, "agent_status"), answer), StoppedNotice::keep);
    // The earlier sighting must survive, or a later real stop would go unnoticed. The failure text
    // is the answer itself, or its error when there is no value to read.
    EXPECT_EQ(watch.seen, AgentSeen::running) << wire_text(answer ? *answer : Json(answer.error()));
  }
}

TEST(JobNotices, TitlesAndBodies) {
  // An ended job's event and payload, with the notice expected in full. The texts are spelled out
  // rather than taken from the constants, so changing a constant fails here.
  struct Row {
    std::string_view event;
    Json payload;
    std::string_view title;
    std::string body;
    bool failed;
  };
  // Covers both outcomes of both jobs, and the fallback body: a failure without error text, or a
  // null payload, gets "install failed" or "removal failed". A payload without a true ok counts as
  // a failure.
  const Row rows[] = {
      {ADD_DEVICE_DONE, {{"ok", true}}, "Agent installed", "This device has joined your pool.", false},
      {ADD_DEVICE_DONE,
       {{"error", "the installer exited with an error \u2014 see the log above"}, {"ok", false}},
       "Install failed",
       "the installer exited with an error \u2014 see the log above",
       true},
      {ADD_DEVICE_DONE, {{"ok", false}}, "Install failed", "install failed", true},
      {REMOVE_DEVICE_DONE, {{"ok", true}}, "Device removed", "You can quit and delete the app.", false},
      {REMOVE_DEVICE_DONE,
       {{"error", "console removal failed (HTTP 500)"}, {"ok", false}},
       "Removal failed",
       "console removal failed (HTTP 500)",
       true},
      {REMOVE_DEVICE_DONE, nullptr, "Removal failed", "removal failed", true},
  };
  for (const Row& row : rows) {
    // No job was begun on this watch; job_ended lowers jobs only when it is above zero, so the
    // count can't go negative.
    AgentWatch watch;
    const auto notice = job_ended(watch, row.event, row.payload);
    // Stops the test before an empty notice would be dereferenced below.
    ASSERT_TRUE(notice.has_value()) << row.event;
    EXPECT_EQ(notice->title, row.title);
    EXPECT_EQ(notice->body, row.body);
    EXPECT_EQ(notice->failed, row.failed);
  }
  AgentWatch watch;
  // The payload says ok, so only the event's name can be what keeps a notice from being made.
  for (std::string_view other : {LOGIN_DONE, INSTALL_LOG, REMOVE_LOG, UNINSTALL_REQUESTED}) {
    EXPECT_FALSE(job_ended(watch, other, Json{{"ok", true}}).has_value()) << other;
  }
}

}  // namespace
}  // namespace velmora
