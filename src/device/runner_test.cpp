// The script runner: line cutting, masking and quoting as tables, then real
// runs of bash with a fake curl first on the login shell's PATH, a real curl
// against a server on 127.0.0.1, and a launch that cannot find bash.

#include "device/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/lines.h"
#include "base/process.h"
#include "base/text.h"
#include "device/device.h"
#include "support/local_console.h"
#include "support/servers.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace test;  // the shared test helpers
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

// ---- masking -------------------------------------------------------------

struct MaskCase {
  // An empty token or home turns that replacement off; shown is the whole text mask_line must give
  // back. The rows fill the four fields by position, so their order here matters.
  std::string line, token, home, shown;
};

// The "aa" rows pin down matching without overlaps: in "aaaa" the search goes on at 2 after the
// match at 0 and finds a second one, while in "aaa" it goes on at 2 and leaves a lone "a". A home
// of "/" is one byte long and so is not replaced; otherwise every slash of a path would turn into
// "~".
TEST(Masking, HidesTheTokenThenShortensHome) {
  const MaskCase cases[] = {
      {"join with tok and tok again", "tok", "", "join with ‹token› and ‹token› again"},
      {"join with tok", "", "", "join with tok"},
      {"aaaa", "aa", "", "‹token›‹token›"},
      {"aaa", "aa", "", "‹token›a"},
      {"/home/u/.norvik-agent/config.yaml", "", "/home/u", "~/.norvik-agent/config.yaml"},
      {"/home/u and /home/u", "", "/home/u", "~ and ~"},
      {"/usr/bin/python3", "", "/", "/usr/bin/python3"},
      {"/usr/bin/python3", "", "", "/usr/bin/python3"},
      {"/home/u/tok", "tok", "/home/u", "~/‹token›"},
      // The token goes first: a home that held it no longer matches.
      {"/home/u", "home", "/home/u", "/‹token›/u"},
      {"", "tok", "/home/u", ""},
  };
  // mask_line takes its line by value, so the row is still whole when a failure prints it.
  for (const auto& c : cases) {
    EXPECT_EQ(mask_line(c.line, c.token, c.home), c.shown) << c.line << " | " << c.token << " | " << c.home;
  }
}

// ---- the longest line ----------------------------------------------------

struct CutCase {
  // Names the row in a failure, since most of the lines are too long to print.
  const char* name;
  std::string line;
  // Bytes of the line that were counted but never kept. They add to the number in the mark, and
  // any value but 0 forces a mark even on a short line.
  uint64_t dropped;
  std::string token, shown;
};

// The end of a long text, for a failure message that fits on a screen.
std::string tail_of(const std::string& text) {
  // The min keeps the subtraction from wrapping around for a text under 60 bytes, which is then
  // shown whole. Both numbers count bytes, so the tail may begin inside a character.
  return "(" + std::to_string(text.size()) + " bytes) …" + text.substr(text.size() - std::min<size_t>(text.size(), 60));
}

TEST(LongLines, AreCutAtOneMebibyteWithTheTokenMaskedOnBothSidesOfTheCut) {
  constexpr size_t MAX = MAX_LINE_BYTES;
  const std::string tok = "s3cr3t-T0ken";  // 12 bytes
  const std::string x(MAX, 'x');
  const auto xs = [](size_t n) { return std::string(n, 'x'); };
  const CutCase cases[] = {
      {"exactly the longest line, masked only", xs(MAX - 12) + tok, 0, tok, xs(MAX - 12) + "‹token›"},
      {"token before the cut", "ab" + tok + xs(MAX) + "yz", 0, tok, "ab‹token›" + xs(MAX - 14) + "…‹16 bytes cut›"},
      {"token across the cut: masked whole", xs(MAX - 5) + tok + std::string(100, 'y'), 0, tok,
       xs(MAX - 5) + "‹token›…‹100 bytes cut›"},
      {"token across the cut, one byte before it", xs(MAX - 1) + tok, 0, tok, xs(MAX - 1) + "‹token›"},
      {"token ending at the cut", xs(MAX - 12) + tok + "z", 0, tok, xs(MAX - 12) + "‹token›…‹1 byte cut›"},
      {"token beginning at the cut", x + tok, 0, tok, x + "…‹12 bytes cut›"},
      {"token after the cut", x + "y" + tok + "z", 0, tok, x + "…‹14 bytes cut›"},
      {"token after the cut, in the bytes never kept", x + "yz", 1'000'000'000, tok, x + "…‹1000000002 bytes cut›"},
      {"overlapping tokens: the first match straddles", xs(MAX - 1) + "aaa", 0, "aa",
       xs(MAX - 1) + "‹token›…‹1 byte cut›"},
      {"a character across the cut goes whole", xs(MAX - 1) + "é" + "z", 0, "", xs(MAX - 1) + "…‹3 bytes cut›"},
      {"no token: cut as read", x + "abc", 7, "", x + "…‹10 bytes cut›"},
      {"shorter than the longest line, but its end never kept", "short", 5, "", "short…‹5 bytes cut›"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = shown_line(c.line, c.dropped, c.token, "");
    EXPECT_TRUE(shown == c.shown) << tail_of(shown) << " instead of " << tail_of(c.shown);
    if (!c.token.empty() && c.token != "aa") {
      EXPECT_EQ(shown.find(c.token), std::string::npos);
      // No start of the token is left at the cut either.
      const std::string before_mark = shown.substr(0, shown.rfind("…‹"));
      for (size_t n = 1; n < c.token.size(); ++n) EXPECT_FALSE(before_mark.ends_with(c.token.substr(0, n))) << n;
    }
    EXPECT_TRUE(is_utf8(shown));
  }
}

// ---- shell text ----------------------------------------------------------

TEST(ShellText, QuotesTheUrlAsOneLiteralWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://console.example", "'https://console.example'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(x) `y` \\ ; a b \"c\"", "'$(x) `y` \\ ; a b \"c\"'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(single_quoted(text), quoted) << text;
  const std::string head = "set -o pipefail; { script=$(unset CURL_CA_BUNDLE SSL_CERT_FILE SSL_CERT_DIR; ";
  const std::string tail =
      " 2>&4 4>&-) || exit; printf '%s\\n' \"$script\" | { bash 2>&1; s=$?; cat >/dev/null; exit $s; } 4>&-; } 4>&1";
  const std::string limits = "--connect-timeout 30 --speed-limit 1 --speed-time 60 ";
  EXPECT_EQ(fetch_and_run_text("https://c.example/downloads/install.sh"),
            head + "curl -q -fsSL " + limits +
                "--proto =http,https --proto-redir =https -- "
                "'https://c.example/downloads/install.sh'" +
                tail);
  EXPECT_EQ(fetch_and_run_text("HTTPS://c.example/x", {"/ca's.pem", "/etc/my certs"}),
            head + "curl -q -fsSL " + limits +
                "--proto =http,https --proto-redir =https --cacert '/ca'\\''s.pem' "
                "--capath '/etc/my certs' -- 'HTTPS://c.example/x'" +
                tail);
  EXPECT_EQ(fetch_and_run_text("http://127.0.0.1:9/x", {"", "/d"}, {2, 5}),
            head +
                "curl -q -fsSL --connect-timeout 2 --speed-limit 1 --speed-time 5 --proto =http,https "
                "--proto-redir =http,https --capath '/d' -- 'http://127.0.0.1:9/x'" +
                tail);
  EXPECT_EQ(fetch_and_run_text("-K/etc/x"),
            head + "curl -q -fsSL " + limits + "--proto =http,https --proto-redir =http,https -- '-K/etc/x'" + tail);
}

// The dollar sign, backquotes and backslash may stay because the name travels in an environment
// variable and is never part of the shell text. Dropping single bytes cannot damage "ü": in UTF-8
// no byte of a longer character equals a double quote.
TEST(ShellText, TheInstallerNameLosesOnlyDoubleQuotes) {
  EXPECT_EQ(without_double_quotes("my \"box\" $HOME `id` \\ 'q' ü"), "my box $HOME `id` \\ 'q' ü");
  EXPECT_EQ(without_double_quotes("\"\""), "");
}

// The command follows the typescript file as separate arguments, so the shell text stays one
// element and needs no second round of quoting. With /dev/null as that file no copy of the session
// is kept on disk.
TEST(ShellText, ScriptUtilityArgumentsForMacos) {
  EXPECT_THAT(script_utility_argv({"bash", "-lc", "{ curl … | bash; } 2>&1"}),
              ElementsAre("script", "-q", "/dev/null", "bash", "-lc", "{ curl … | bash; } 2>&1"));
}

// ---- real runs -------------------------------------------------------------

// Events as the page would get them: (event, line) in order.
struct Recorder {
  // Guards events, which a run on another thread may fill while the test waits or reads.
  std::mutex mutex;
  // Notified after each recorded line, so a test can wait for a given number of them instead of
  // sleeping.
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> events;
};

// Each line of a run, recorded as the event the job emits for it.
LineSink recording(const std::shared_ptr<Recorder>& rec, std::string event) {
  // The sink holds its own reference to the recorder, so the recorder lives as long as any copy of
  // the sink. The line arrives as a view and is copied into a string of its own before the call
  // returns.
  return [rec, event](std::string_view line) {
    std::lock_guard lock(rec->mutex);
    rec->events.emplace_back(event, line);
    rec->changed.notify_all();
  };
}

// Gives back copies made under the lock, so the caller can look at them without holding it and
// without seeing later lines.
std::vector<std::string> lines_of(Recorder& rec, std::string_view event) {
  std::lock_guard lock(rec.mutex);
  std::vector<std::string> out;
  for (const auto& [name, line] : rec.events) {
    if (name == event) out.push_back(line);
  }
  return out;
}

// A home in a temporary folder whose login profile puts a fake curl first on
// PATH (a login shell resets PATH from the system profile, then reads the
// user's). The fake records its arguments and prints the script it was given.
struct FakeCurl {
  // The order of the members matters: home and bin are built from dir, and home_env from home.
  // They are destroyed in reverse, so the environment is let go before the folder it points into.
  TempDir dir;
  fs::path home = dir.path / "home";
  fs::path bin = dir.path / "bin";
  // HOME serves two ends here: bash -l finds .bash_profile through it, and run_install reads it to
  // shorten paths to "~".
  ScopedEnv home_env{"HOME", home.string()};
  // Authorities named in the environment add options of their own.
  ScopedEnv no_ca_file{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv no_ca_dir{"SSL_CERT_DIR", std::nullopt};

  explicit FakeCurl(std::string_view script) {
    write_file(home / ".bash_profile", "PATH=" + single_quoted(bin.string()) + ":\"$PATH\"\n");
    write_file(bin / "curl",
               "#!/bin/bash\nprintf '%s\\0' \"$@\" > " + single_quoted((dir.path / "curl-args").string()) + "\ncat " +
                   single_quoted((dir.path / "script.sh").string()) + "\n",
               true);
    write_file(dir.path / "script.sh", script);
  }

  // Splits at each NUL. The loop counts on the last argument being ended by one too, as the fake's
  // printf does, and an empty argument comes back as an empty string. Call it only after a run in
  // which the fake was started, or there is no record to read.
  std::vector<std::string> curl_args() const {
    std::vector<std::string> out;
    std::string all = test::slurp(dir.path / "curl-args");
    for (size_t from = 0; from < all.size();) {
      size_t nul = all.find('\0', from);
      out.push_back(all.substr(from, nul - from));
      from = nul + 1;
    }
    return out;
  }
};

TEST(InstallRun, StreamsTheTerminalOutputLineByLineMasked) {
  FakeCurl fake(
      "[ -t 1 ] && echo 'stdout is a terminal'\n"
      "echo 'to stderr' >&2\n"
      "echo\n"
      "printf '50%%\\r100%%\\n'\n"
      "printf 'x%.0s' {1..20000}; echo\n"
      "echo \"token $NVK_TOKEN and $NVK_TOKEN again\"\n"
      "echo \"installing into $HOME/.norvik-agent\"\n"
      "echo \"name=$NVK_NODE_NAME\"\n"
      "echo \"unbuffered=$PYTHONUNBUFFERED\"\n"
      "printf 'crlf\\r\\n'\n"
      "printf 'last line without lf'\n");
  auto rec = std::make_shared<Recorder>();
  Status result =
      run_install("http://127.0.0.1:9//", "s3cr3t-T0ken", "my \"box\" $HOME `id`", recording(rec, "install_log"));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The terminal turns LF into CR LF and one CR is dropped again; a line that
  // already ended in CR LF keeps one CR, as the terminal shows it.
  EXPECT_THAT(lines_of(*rec, "install_log"),
              ElementsAre("› preparing install…", "stdout is a terminal", "to stderr", "", "50%\r100%",
                          std::string(20'000, 'x'), "token ‹token› and ‹token› again",
                          "installing into ~/.norvik-agent", "name=my box $HOME `id`", "unbuffered=1", "crlf\r",
                          "last line without lf"));
  EXPECT_THAT(fake.curl_args(), ElementsAre("-q", "-fsSL", "--connect-timeout", "30", "--speed-limit", "1",
                                            "--speed-time", "60", "--proto", "=http,https", "--proto-redir",
                                            "=http,https", "--", "http://127.0.0.1:9/downloads/install.sh"));
}

TEST(UninstallRun, StreamsThePipeOutputAsRead) {
  FakeCurl fake(
      "[ -t 1 ] || echo 'stdout is a pipe'\n"
      "echo \"token=${NVK_TOKEN-unset} name=${NVK_NODE_NAME-unset}\"\n"
      "echo \"removing $HOME/.norvik-agent\"\n"
      "printf 'crlf\\r\\n'\n"
      "echo 'to stderr' >&2\n");
  auto rec = std::make_shared<Recorder>();
  Status result = run_uninstall("http://127.0.0.1:9/", recording(rec, "remove_log"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(lines_of(*rec, "remove_log"),
              ElementsAre("› stopping and removing the agent…", "stdout is a pipe", "token=unset name=unset",
                          "removing " + fake.home.string() + "/.norvik-agent", "crlf", "to stderr"));
  EXPECT_THAT(fake.curl_args(), ElementsAre("-q", "-fsSL", "--connect-timeout", "30", "--speed-limit", "1",
                                            "--speed-time", "60", "--proto", "=http,https", "--proto-redir",
                                            "=http,https", "--", "http://127.0.0.1:9/downloads/uninstall.sh"));
}

using Run = std::function<Status(const LineSink&, std::string_view base)>;
using RunWithin = std::function<Status(const LineSink&, std::string_view base, const FetchLimits&)>;
struct RunKind {
  const char* event;
  const char* first_line;
  const char* launch_failure;
  const char* exit_failure;
  Run run;
  RunWithin run_within;  // the same with the download's limits given
};

const RunKind RUN_KINDS[] = {
    {"install_log", "› preparing install…",
     "could not launch the installer: ", "the installer exited with an error — see the log above",
     [](const LineSink& lines, std::string_view base) { return run_install(base, "tok", "box", lines); },
     [](const LineSink& lines, std::string_view base, const FetchLimits& limits) {
       return run_install(base, "tok", "box", lines, limits);
     }},
    {"remove_log", "› stopping and removing the agent…",
     "could not launch the uninstaller: ", "the uninstaller exited with an error — see the log above",
     [](const LineSink& lines, std::string_view base) { return run_uninstall(base, lines); },
     [](const LineSink& lines, std::string_view base, const FetchLimits& limits) {
       return run_uninstall(base, lines, limits);
     }},
};

// The 3 passes from the script's bash through s to the end of the pipeline and becomes the run's
// status. The text names no number, and what was printed before the exit has still reached the
// sink.
TEST(Runs, ANonZeroExitGivesTheExitText) {
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    FakeCurl fake("echo partial\nexit 3\n");
    auto rec = std::make_shared<Recorder>();
    Status result = kind.run(recording(rec, kind.event), "http://127.0.0.1:9");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kind.exit_failure);
    EXPECT_THAT(lines_of(*rec, kind.event), ElementsAre(kind.first_line, "partial"));
  }
}

// PATH names an empty folder, so the outer bash itself cannot be found. The first line still
// appears because both functions send it before they launch anything.
TEST(Runs, WithoutBashOnThePathOnlyTheFirstLineAndTheLaunchFailure) {
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    TempDir empty;
    ScopedEnv path("PATH", empty.path.string());
    auto rec = std::make_shared<Recorder>();
    Status result = kind.run(recording(rec, kind.event), "http://127.0.0.1:9");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string(kind.launch_failure) + "No such file or directory (os error 2)");
    EXPECT_THAT(lines_of(*rec, kind.event), ElementsAre(kind.first_line));
  }
}

// A file name in Latin-1 from tar is enough to produce such a line: the run
// shows it repaired and reads on to the end, so the child is never cut off.
TEST(Runs, ALineThatIsNotUtf8IsRepairedAndTheRunGoesOn) {
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    // More after the bad line than any pipe or terminal holds.
    FakeCurl fake(
        "echo one\nprintf 'x caf\\351.txt\\n'\nfor i in $(seq 3000); do printf '%0100d\\n' \"$i\"; done\n"
        "echo three\n");
    auto rec = std::make_shared<Recorder>();
    Status result = kind.run(recording(rec, kind.event), "http://127.0.0.1:9");
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto lines = lines_of(*rec, kind.event);
    ASSERT_EQ(lines.size(), 3u + 3000u + 1u);
    EXPECT_EQ(lines[1], "one");
    EXPECT_EQ(lines[2], "x caf\uFFFD.txt");
    EXPECT_EQ(lines[3002], std::string(96, '0') + "3000");
    EXPECT_EQ(lines.back(), "three");
  }
}

// One endless line costs the run no more than the longest line shown: the
// line is cut as it is read, the token masked across the cut.
TEST(Runs, ALineLongerThanOneMebibyteIsCutAndMarked) {
  constexpr size_t MAX = MAX_LINE_BYTES;
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    FakeCurl fake("head -c " + std::to_string(MAX - 2) +
                  " /dev/zero | tr '\\0' x; printf '%s' \"${NVK_TOKEN-t}\"\n"
                  "head -c 3000000 /dev/zero | tr '\\0' y; echo; echo after\n");
    auto rec = std::make_shared<Recorder>();
    Status result = kind.run(recording(rec, kind.event), "http://127.0.0.1:9");
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto lines = lines_of(*rec, kind.event);
    ASSERT_EQ(lines.size(), 3u);
    // The install run's token is "tok": it straddles the cut and is masked.
    const std::string expected = kind.event == std::string("install_log")
                                     ? std::string(MAX - 2, 'x') + "‹token›…‹3000000 bytes cut›"
                                     : std::string(MAX - 2, 'x') + "ty…‹2999999 bytes cut›";
    EXPECT_TRUE(lines[1] == expected) << tail_of(lines[1]);
    EXPECT_EQ(lines[2], "after");
  }
}

TEST(Runs, TheUrlReachesCurlAsOneLiteralWord) {
  FakeCurl fake("echo fetched\n");
  const std::string base = "http://127.0.0.1:9/it's $(touch pwned) `touch pwned`; a  b\\ \"q\" $HOME//";
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    auto rec = std::make_shared<Recorder>();
    Status result = kind.run(recording(rec, kind.event), base);
    ASSERT_TRUE(result.has_value()) << result.error();
    const std::string script = kind.event == std::string("install_log") ? "install.sh" : "uninstall.sh";
    EXPECT_THAT(
        fake.curl_args(),
        ElementsAre("-q", "-fsSL", "--connect-timeout", "30", "--speed-limit", "1", "--speed-time", "60", "--proto",
                    "=http,https", "--proto-redir", "=http,https", "--",
                    "http://127.0.0.1:9/it's $(touch pwned) `touch pwned`; a  b\\ \"q\" $HOME/downloads/" + script));
    EXPECT_THAT(lines_of(*rec, kind.event), ElementsAre(kind.first_line, "fetched"));
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

size_t open_descriptors() {
  // Reading the folder opens a descriptor that is counted as well. That happens at every call, so
  // two counts can still be compared.
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(Runs, LeaveNoDescriptorOrChildBehindOnAnyPath) {
  const size_t before = open_descriptors();
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    for (const char* script :
         {"echo fine\n", "echo failing\nexit 2\n", "printf 'bad \\377\\n'\nsleep 1\necho late\n"}) {
      FakeCurl fake(script);
      auto rec = std::make_shared<Recorder>();
      (void)kind.run(recording(rec, kind.event), "http://127.0.0.1:9");
    }
    TempDir empty;
    ScopedEnv path("PATH", empty.path.string());
    auto rec = std::make_shared<Recorder>();
    ASSERT_FALSE(kind.run(recording(rec, kind.event), "http://127.0.0.1:9").has_value());
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_THAT(test::children_of(::getpid()), ::testing::IsEmpty());
}

// The lines of a run after its first one.
std::vector<std::string> after_first(Recorder& rec, std::string_view event) {
  // Every run sends its fixed first line before the launch, so what is left came from curl or the
  // script. The check for an empty list is needed because erasing at the end of an empty vector is
  // undefined.
  auto lines = lines_of(rec, event);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// A download that fails is a failed run: curl's error line is streamed, and
// the run ends with the exit text, whether nothing arrived or only a part.
TEST(Runs, AFailedDownloadIsAFailedRunWithCurlsErrorStreamed) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  test::ScriptedServer server;
  // The start of a script that runs fine (and quietly: curl and the script
  // would write side by side), then the connection drops.
  server.server->Get("/cut/downloads/(un)?install.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(2 * 1024 * 1024, "text/x-shellscript", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      const std::string part = "true\n" + std::string(64 * 1024, '#') + "\n";
      sink.write(part.data(), part.size());
      return true;
    });
  });
  server.start();
  const struct {
    const char* name;
    std::string base;
    const char* curl_error;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closed_port()), "curl: (7) "},
      {"HTTP error status", server.url() + "/missing", "curl: (22) "},
      {"empty console URL", "", "curl: (3) "},
      {"download cut short", server.url() + "/cut", "curl: (18) "},
  };
  for (const auto& c : cases) {
    for (const auto& kind : RUN_KINDS) {
      SCOPED_TRACE(std::string(c.name) + " / " + kind.event);
      auto rec = std::make_shared<Recorder>();
      Status result = kind.run(recording(rec, kind.event), c.base);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kind.exit_failure);
      auto lines = after_first(*rec, kind.event);
      EXPECT_EQ(lines_of(*rec, kind.event).front(), kind.first_line);
      ASSERT_EQ(lines.size(), 1u) << json(lines).dump();
      EXPECT_THAT(lines[0], StartsWith(c.curl_error));
    }
  }
}

// A script larger than the pipe that ends before its last byte was read:
// its own exit status decides, and no curl error shows.
TEST(Runs, AScriptThatEndsBeforeItsLastByteIsDecidedByItsOwnStatus) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  // Comment lines of 81 bytes each, more than a mebibyte together, so curl is still writing when
  // the script exits. Without the cat that reads the rest, curl would fail to write and pipefail
  // would turn the early exit with 0 into a failed run. The handlers refer to this text, so it
  // must be declared before the server.
  const std::string padding = [] {
    std::string out;
    while (out.size() < 1024 * 1024 + 4096) out += "# " + std::string(78, '=') + "\n";
    return out;
  }();
  test::ScriptedServer server;
  server.server->Get("/ok/downloads/(un)?install.sh", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("echo early\nexit 0\n" + padding + "echo never\n", "text/x-shellscript");
  });
  server.server->Get("/fails/downloads/(un)?install.sh", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("echo early\nexit 5\n" + padding, "text/x-shellscript");
  });
  server.start();
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    auto ok = std::make_shared<Recorder>();
    Status early = kind.run(recording(ok, kind.event), server.url() + "/ok");
    EXPECT_TRUE(early.has_value()) << early.error();
    EXPECT_THAT(after_first(*ok, kind.event), ElementsAre("early"));

    auto failing = std::make_shared<Recorder>();
    Status failed = kind.run(recording(failing, kind.event), server.url() + "/fails");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), kind.exit_failure);
    EXPECT_THAT(after_first(*failing, kind.event), ElementsAre("early"));
  }
}

// Limits a test can wait out; the runs meet them as they meet the real ones.
constexpr FetchLimits SHORT_LIMITS{1, 1};

// A listener that never takes a connection: its queue is full, so the system
// drops each further attempt to connect and the client waits.
struct FullListener {
  int fd = -1;
  int port = 0;
  std::vector<int> waiting;

  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("full listener: cannot listen");
    }
    port = ntohs(addr.sin_port);
    for (int k = 0; k < 4; ++k) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      waiting.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : waiting) ::close(c);
    ::close(fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A run on a thread of its own, so a run that never ends fails the test
// instead of hanging it: `release` then lets the server go, which ends it.
Status run_or_release(const std::function<Status()>& run, const std::function<void()>& release) {
  std::promise<Status> done;
  auto result = done.get_future();
  std::thread running([&] { done.set_value(run()); });
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) release();
  running.join();
  EXPECT_TRUE(ended) << "the run did not end on its own";
  return result.get();
}

// A console that stops sending is a failed download: curl's error, then the
// exit text; of a script cut short nothing runs.
TEST(Runs, ADownloadThatReceivesNothingIsAFailedRun) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/x-shellscript\r\nContent-Length: 100000\r\n\r\n";
  const struct {
    const char* name;
    std::function<std::unique_ptr<test::RawServer>()> server;  // none: a listener that never accepts
  } cases[] = {
      {"never accepted", nullptr},
      {"accepted, no answer", [] { return std::make_unique<test::RawServer>("", true); }},
      {"stalls after the headers", [&] { return std::make_unique<test::RawServer>(head, true); }},
      {"stalls mid-body", [&] { return std::make_unique<test::RawServer>(head + "echo ran\n", true); }},
  };
  for (const auto& c : cases) {
    for (const auto& kind : RUN_KINDS) {
      SCOPED_TRACE(std::string(c.name) + " / " + kind.event);
      auto raw = c.server ? c.server() : nullptr;
      auto full = c.server ? nullptr : std::make_unique<FullListener>();
      const std::string base = raw ? raw->url() : full->url();
      auto rec = std::make_shared<Recorder>();
      Status result = run_or_release([&] { return kind.run_within(recording(rec, kind.event), base, SHORT_LIMITS); },
                                     [&] {
                                       raw.reset();
                                       full.reset();
                                     });
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kind.exit_failure);
      const auto lines = after_first(*rec, kind.event);
      ASSERT_EQ(lines.size(), 1u) << json(lines).dump();
      EXPECT_THAT(lines[0], StartsWith("curl: (28) "));
    }
  }
}

// While a long step runs, the script's shell reads nothing: the download is
// not waiting for the network then, and a script larger than any pipe holds
// runs to its end.
TEST(Runs, AScriptSlowToRunIsNeverCut) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  std::string script = "sleep 3\n";
  int count = 0;
  while (script.size() < 1024 * 1024) script += "echo line-" + std::to_string(++count) + "\n";
  test::ScriptedServer server;
  server.server->Get("/downloads/(un)?install.sh", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(script, "text/x-shellscript");
  });
  server.start();
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    auto rec = std::make_shared<Recorder>();
    Status result = kind.run_within(recording(rec, kind.event), server.url(), SHORT_LIMITS);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto lines = after_first(*rec, kind.event);
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    EXPECT_EQ(lines.front(), "line-1");
    EXPECT_EQ(lines.back(), "line-" + std::to_string(count));
  }
}

// Bash drops NUL bytes wherever it reads a script from, and empty lines at
// the end only end lines: the script runs as sent, without a notice about
// the NUL, with or without an LF at its end.
TEST(Runs, NulBytesAndEmptyLastLinesChangeNothing) {
  using namespace std::string_literals;
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  test::ScriptedServer server;
  server.server->Get("/nul/downloads/(un)?install.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("echo 'one\0two'\necho last"s, "text/x-shellscript");
  });
  server.server->Get("/empty-lines/downloads/(un)?install.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("echo onetwo\necho last\n\n\n\n", "text/x-shellscript");
  });
  server.start();
  for (const char* which : {"/nul", "/empty-lines"}) {
    for (const auto& kind : RUN_KINDS) {
      SCOPED_TRACE(std::string(which) + " / " + kind.event);
      auto rec = std::make_shared<Recorder>();
      Status result = kind.run(recording(rec, kind.event), server.url() + which);
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_THAT(after_first(*rec, kind.event), ElementsAre("onetwo", "last"));
    }
  }
}

// A script whose shell dies by a signal, or that dies so itself: the log holds
// its output alone, none of the shells' notices about their pipeline.
TEST(Runs, AShellKilledByASignalLeavesOnlyTheScriptsLines) {
  // In /parent the script kills the shell that started it, which is a member of the pipeline; in
  // /self it kills its own bash, and the shell around it passes on 137, which is 128 + 9. Either
  // way the pipeline's status is not zero and the run fails.
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  test::ScriptedServer server;
  server.server->Get("/parent/downloads/(un)?install.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("echo dying\nkill -9 $PPID\n", "text/x-shellscript");
  });
  server.server->Get("/self/downloads/(un)?install.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("echo dying\nkill -9 $$\n", "text/x-shellscript");
  });
  server.start();
  for (const char* which : {"/parent", "/self"}) {
    for (const auto& kind : RUN_KINDS) {
      SCOPED_TRACE(std::string(which) + " / " + kind.event);
      auto rec = std::make_shared<Recorder>();
      Status result = kind.run(recording(rec, kind.event), server.url() + which);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kind.exit_failure);
      EXPECT_THAT(after_first(*rec, kind.event), ElementsAre("dying"));
    }
  }
}

// The processes below this one whose name is `name`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : test::children_of(pid)) {
      if (test::slurp("/proc/" + std::to_string(child) + "/comm") == name + "\n") out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

// A download killed by a signal (the OOM killer, a user) is a failed run, and
// the log tells nothing of the application's own command line: no notice of
// the shells about a member of their pipeline reaches it.
TEST(Runs, ADownloadKilledByASignalLeavesNoNoticeOfItsCommand) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  // The authority's file is named in curl's command line.
  const fs::path ca = home.path / "authority.pem";
  write_file(ca, "not read for http\n");
  ScopedEnv cert_file("SSL_CERT_FILE", ca.string());
  test::RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\necho started\n", true);
  const std::string url = server.url();
  for (const auto& kind : RUN_KINDS) {
    SCOPED_TRACE(kind.event);
    auto rec = std::make_shared<Recorder>();
    Status result;
    std::thread run([&] { result = kind.run(recording(rec, kind.event), url); });
    bool killed = false;
    for (int tries = 0; tries < 3000 && !killed; ++tries) {
      for (pid_t curl : descendants_named(::getpid(), "curl")) killed = ::kill(curl, SIGKILL) == 0 || killed;
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.join();
    ASSERT_TRUE(killed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kind.exit_failure);
    for (const auto& line : lines_of(*rec, kind.event)) {
      for (const std::string& part : {std::string("Killed"), std::string("curl "), ca.filename().string(), url}) {
        EXPECT_EQ(line.find(part), std::string::npos) << line;
      }
    }
  }
}

// The script runs with the enrollment token, so its download follows the
// rules of the application's own requests.
struct TlsConsoles {
  // The order of the members matters: both sets of certificates lie in dir, and secure starts from
  // certs. The second set belongs to an authority that did not sign the server's certificate. The
  // handlers hold this, so the object must stay where it was built.
  TempDir dir;
  test::TestCerts certs = test::make_test_certs(dir.path / "certs");
  test::TestCerts other = test::make_test_certs(dir.path / "other");
  test::ScriptedServer secure{certs.cert.string(), certs.key.string()};
  test::ScriptedServer plain;
  // Atomic because the server's thread counts while the test's thread reads.
  std::atomic<int> plain_hits{0};

  TlsConsoles() {
    // What the installer runs checks the authority too, with curl as scripts do.
    plain.server->Get("/downloads/(un)?install.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++plain_hits;
      res.set_content("echo downgraded\n", "text/x-shellscript");
    });
    plain.start();
    secure.server->Get("/downloads/(un)?install.sh", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content("curl -q -fsS " + single_quoted(secure.url() + "/ping") + " && echo\necho fetched\n",
                      "text/x-shellscript");
    });
    secure.server->Get("/fetch-only/downloads/(un)?install.sh", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("echo pong\necho fetched\n", "text/x-shellscript");
    });
    secure.server->Get("/ping",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    secure.server->Get(
        "/to-http/downloads/(un)?install.sh", [this](const httplib::Request& req, httplib::Response& res) {
          res.set_redirect(plain.url() + "/downloads/" + std::string(req.matches[1]) + "install.sh", 302);
        });
    secure.server->Get(
        "/to-https/downloads/(un)?install.sh", [this](const httplib::Request& req, httplib::Response& res) {
          res.set_redirect(secure.url() + "/downloads/" + std::string(req.matches[1]) + "install.sh", 302);
        });
    secure.start();
  }
};

TEST(Runs, TheScriptIsFetchedAsSafelyAsTheConsolesJson) {
  TlsConsoles consoles;
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv curl_home("CURL_HOME", std::nullopt);
  // A user's curl configuration that turns certificate checks off is not read.
  write_file(home.path / ".curlrc", "insecure\n");
  // A console URL that looks like an option: were it one, curl would read
  // this file as its configuration and fetch the downgraded script.
  write_file(home.path / "K" / "downloads" / "install.sh",
             "url = \"" + consoles.plain.url() + "/downloads/install.sh\"\n");
  write_file(home.path / "K" / "downloads" / "uninstall.sh",
             "url = \"" + consoles.plain.url() + "/downloads/uninstall.sh\"\n");
  const std::string ca = consoles.certs.ca.string(), other_ca = consoles.other.ca.string();
  // The same authority as a hashed directory, as OpenSSL looks certificates up.
  const fs::path ca_dir = consoles.dir.path / "ca-dir";
  fs::create_directories(ca_dir);
  fs::copy_file(consoles.certs.ca, ca_dir / "ca.pem");
  SpawnOptions rehash;
  rehash.argv = {"openssl", "rehash", ca_dir.string()};
  ASSERT_TRUE(run_quietly_ok(rehash));
  const std::string secure = consoles.secure.url();
  const struct {
    const char* name;
    std::string base;
    std::optional<std::string> cert_file, curl_bundle, cert_dir;
    bool fetched;
    const char* curl_error;  // for a refused download
  } cases[] = {
      {"trusted authority", secure, ca, std::nullopt, std::nullopt, true, ""},
      {"SSL_CERT_FILE wins over another CURL_CA_BUNDLE, for the script too", secure, ca, other_ca, std::nullopt, true,
       ""},
      {"SSL_CERT_DIR for the script's own fetch", secure + "/fetch-only", std::nullopt, std::nullopt, ca_dir.string(),
       true, ""},
      // The fetch trusts what the application's requests trust; what the
      // script runs keeps the environment it inherited.
      {"an inherited CURL_CA_BUNDLE alone is not trusted for the fetch", secure, std::nullopt, ca, std::nullopt, false,
       "curl: (60) "},
      {"an inherited CURL_CA_BUNDLE stays for the script", secure, std::nullopt, ca, ca_dir.string(), true, ""},
      {"https to https redirect", secure + "/to-https", ca, std::nullopt, std::nullopt, true, ""},
      {"no redirect from https to http", secure + "/to-http", ca, std::nullopt, std::nullopt, false, "curl: (1) "},
      {"the user's ~/.curlrc is not read", secure, std::nullopt, std::nullopt, std::nullopt, false, "curl: (60) "},
      {"a console URL that begins with - is a URL", "-K" + (home.path / "K").string(), ca, std::nullopt, std::nullopt,
       false, "curl: ("},
  };
  for (const auto& c : cases) {
    for (const auto& kind : RUN_KINDS) {
      SCOPED_TRACE(std::string(c.name) + " / " + kind.event);
      ScopedEnv cert_file("SSL_CERT_FILE", c.cert_file);
      ScopedEnv bundle("CURL_CA_BUNDLE", c.curl_bundle);
      ScopedEnv cert_dir("SSL_CERT_DIR", c.cert_dir);
      auto rec = std::make_shared<Recorder>();
      Status result = kind.run(recording(rec, kind.event), c.base);
      const auto lines = after_first(*rec, kind.event);
      if (c.fetched) {
        EXPECT_TRUE(result.has_value()) << result.error();
        EXPECT_THAT(lines, ElementsAre("pong", "fetched"));
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kind.exit_failure);
        // curl's error, perhaps with its advice, and nothing of any script.
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines[0], StartsWith(c.curl_error));
        EXPECT_THAT(lines, Not(Contains(AnyOf("fetched", "downgraded")))) << json(lines).dump();
      }
    }
  }
  EXPECT_EQ(consoles.plain_hits, 0);
}

// A real curl against a server on 127.0.0.1 serving both scripts.
TEST(Runs, RealCurlFetchesAndRunsTheConsoleScripts) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path.string());
  test::ScriptedServer server;
  server.server->Get("/downloads/install.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "echo \"› enrolling $NVK_NODE_NAME with token $NVK_TOKEN\"\n"
        "mkdir -p \"$HOME/.norvik-agent\" && echo \"› wrote $HOME/.norvik-agent/config.yaml\"\n",
        "text/x-shellscript");
  });
  server.server->Get("/downloads/uninstall.sh", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("rm -rf \"$HOME/.norvik-agent\" && echo \"› removed $HOME/.norvik-agent\"\n", "text/x-shellscript");
  });
  server.start();
  const std::string base = server.url() + "/";

  auto rec = std::make_shared<Recorder>();
  Status installed = run_install(base, "ENR-123", "desk \"one\"", recording(rec, "install_log"));
  Status removed = run_uninstall(base, recording(rec, "remove_log"));

  ASSERT_TRUE(installed.has_value()) << installed.error();
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_THAT(lines_of(*rec, "install_log"),
              ElementsAre("› preparing install…", "› enrolling desk one with token ‹token›",
                          "› wrote ~/.norvik-agent/config.yaml"));
  EXPECT_THAT(lines_of(*rec, "remove_log"),
              ElementsAre("› stopping and removing the agent…", "› removed " + home.path.string() + "/.norvik-agent"));
  EXPECT_FALSE(fs::exists(home.path / ".norvik-agent"));
}

// Every process's argument vector, read from /proc.
std::vector<std::string> all_command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Entries of /proc that are not processes have no such file, and neither has a process that
    // has just ended; both are skipped. The arguments come as one text with NULs between them,
    // which is enough for a search. The test's own process may appear more than once, which does
    // no harm there.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// How many processes carry this entry in their environment.
int processes_with_environment_entry(const std::string& entry) {
  int count = 0;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    // The file holds the environment the process was started with, one entry after another, each
    // ended by a NUL. Processes of other users cannot normally be opened and are skipped, so the
    // result is a lower bound.
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    if (!in) continue;
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (("\0" + env).find(std::string("\0", 1) + entry + std::string("\0", 1)) != std::string::npos) ++count;
  }
  return count;
}

TEST(InstallRun, TheEnrollmentTokenIsInNoArgumentVector) {
  TempDir fifo_dir;
  const fs::path fifo = fifo_dir.path / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script holds the installer open until the test has looked at /proc.
  FakeCurl fake("exec 3<>" + single_quoted(fifo.string()) +
                "\necho ready\nread -r -t 120 _ <&3\nsleep 0 && echo \"done $NVK_TOKEN\"\n");
  // The script opens the fifo for reading and writing, so its exec does not wait for a writer, and
  // prints "ready" only afterwards. The read gives up after 120 seconds, so a lost signal delays
  // the script but cannot hang it.
  const std::string token = "enr-Qm9vYmFy-7f3a";
  auto rec = std::make_shared<Recorder>();
  Status result;
  // run_install returns only when the script has ended, so it needs a thread of its own while the
  // test looks at /proc. result belongs to that thread until the join.
  std::thread run([&] { result = run_install("http://127.0.0.1:9", token, "box", recording(rec, "install_log")); });

  {
    std::unique_lock lock(rec->mutex);
    // Two events are the run's own first line and "ready", after which the installer is known to
    // be waiting. If the minute passes first, the test goes on to the join, and the comparison of
    // the lines decides.
    rec->changed.wait_for(lock, std::chrono::seconds(60), [&] { return rec->events.size() >= 2; });
  }
  // Both looks must come before the write to the fifo: once the script goes on, its processes and
  // their entries in /proc are soon gone.
  const auto command_lines = all_command_lines();
  const int holders = processes_with_environment_entry("NVK_TOKEN=" + token);
  {
    // Opening for writing without blocking works only while someone has the fifo open for reading.
    // If the script never got that far, open fails at once instead of hanging the test, and the
    // write is left out.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  }
  run.join();

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(lines_of(*rec, "install_log"), ElementsAre("› preparing install…", "ready", "done ‹token›"));
  // The token was there to be found: in the installer's environment only.
  EXPECT_GE(holders, 1);
  for (const auto& cmdline : command_lines) EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
}

}  // namespace
}  // namespace velmora
