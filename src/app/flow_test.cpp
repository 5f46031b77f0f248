// Adding and removing this device through bridge-driver, as the page does it:
// against a console on 127.0.0.1 whose answers a test picks, with a fake curl
// first on the login shell's PATH to control the scripts; and once end to end
// against velmora-local-console with its real scripts.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/local_console.h"
#include "support/servers.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::string_literals;
using namespace test;  // the shared test helpers
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const json OK = json{{"ok", true}};

// A console on 127.0.0.1 that signs anyone in and answers the enrollment and
// removal requests with the statuses a test asks for, noting what it was asked.
struct TestConsole {
  explicit TestConsole(int mint_status = 200, int remove_status = 200) {
    console.server->Post("/api/v2/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"acc-1"})", "application/json");
    });
    console.server->Post(
        "/api/v2/agents/enroll-tokens",
        [this, mint_status](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
          std::lock_guard lock(mutex);
          minted.push_back(req.get_param_value("node_name"));
          res.status = mint_status;
          if (mint_status < 400) res.set_content(R"({"enrollment_token":"enr-8c1f"})", "application/json");
        });
    console.server->Delete(
        R"(/api/v2/nodes/(.*))", [this, remove_status](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex);
          removed.push_back(std::string(req.matches[1]) + " " + req.get_header_value("Authorization"));
          res.status = remove_status;
        });
    // Every DELETE, whatever its path: one that misses the node routes counts too.
    console.server->set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex);
      if (req.method == "DELETE") deletes.push_back(req.path);
    });
    console.start();
  }
  std::string url() const { return console.url(); }
  std::vector<std::string> minted_names() {
    std::lock_guard lock(mutex);
    return minted;
  }
  std::vector<std::string> removals() {
    std::lock_guard lock(mutex);
    return removed;
  }
  std::vector<std::string> delete_paths() {
    std::lock_guard lock(mutex);
    return deletes;
  }

  std::mutex mutex;
  std::vector<std::string> minted;
  std::vector<std::string> removed;
  std::vector<std::string> deletes;
  // Last: it stops, with its handlers, before what they write to goes.
  test::ScriptedServer console;
};

// A temporary home whose login profile puts a fake curl first on PATH; the
// fake records the URL it was given and prints the script of this home.
struct FakeHome {
  TempDir dir;
  fs::path home = dir.path / "home";

  explicit FakeHome(const std::string& script) {
    const fs::path bin = dir.path / "bin";
    write_file(home / ".bash_profile", "PATH=" + shell_quoted(bin.string()) + ":\"$PATH\"\n");
    write_file(bin / "curl",
               "#!/bin/bash\nprintf '%s\\n' \"${@: -1}\" >> " + shell_quoted((dir.path / "fetched").string()) +
                   "\ncat " + shell_quoted((dir.path / "script.sh").string()) + "\n",
               true);
    write_file(dir.path / "script.sh", script);
  }
  void write_config(const std::string& yaml) const { write_file(home / ".norvik-agent" / "config.yaml", yaml); }
  std::string fetched() const { return test::slurp(dir.path / "fetched"); }
  std::vector<std::pair<std::string, std::string>> env() const { return {{"HOME", home.string()}}; }
};

void sign_in(Driver& driver, const std::string& console_url) {
  ASSERT_EQ(driver.call("login", {{"consoleUrl", console_url}, {"email", "a@example.com"}, {"password", "pw"}}),
            test::resolved());
  ASSERT_EQ(driver.wait_event("login_done"), OK);
}

// The event names in arrival order, the taken marks aside.
std::vector<std::string> event_names(const Driver& driver) {
  std::vector<std::string> out;
  for (const auto& e : driver.events) out.push_back(e["event"]);
  return out;
}

TEST(AddDevice, SignedOutIsRefusedAndNothingFollows) {
  FakeHome fake("echo should not run\n");
  Driver driver(fake.env());
  EXPECT_EQ(driver.call("add_device", {{"name", "box"}}), test::rejected("not signed in"));
  EXPECT_EQ(driver.call("agent_status")["value"]["signed_in"], false);
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_TRUE(driver.events.empty()) << json(driver.events).dump();
  EXPECT_FALSE(fs::exists(fake.dir.path / "fetched"));
}

TEST(AddDevice, ARefusedMintEndsTheJobWithoutAnyInstallLine) {
  TestConsole console(401);
  FakeHome fake("echo should not run\n");
  Driver driver(fake.env());
  sign_in(driver, console.url() + "/");
  EXPECT_EQ(driver.call("add_device", {{"name", "my box"}}), test::resolved());
  auto done = driver.wait_event("add_device_done");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, json({{"error", "could not create an enroll token: " + console.url() +
                                       "/api/v2/agents/enroll-tokens?node_name=my%20box: status code 401"},
                         {"ok", false}}));
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_THAT(event_names(driver), ElementsAre("login_done", "add_device_done"));
}

TEST(AddDevice, TheNameIsMintedAsTypedAndInstalledWithoutDoubleQuotes) {
  TestConsole console;
  FakeHome fake("echo \"name=$NVK_NODE_NAME token=$NVK_TOKEN\"\necho \"home=$HOME\"\n");
  Driver driver(fake.env());
  sign_in(driver, console.url());
  EXPECT_EQ(driver.call("add_device", {{"name", "desk \"one\" $HOME `id`"}}), test::resolved());
  EXPECT_EQ(driver.wait_event("add_device_done"), OK);
  EXPECT_THAT(driver.payloads("install_log"),
              ElementsAre("› preparing install…", "name=desk one $HOME `id` token=‹token›", "home=~"));
  EXPECT_THAT(console.minted_names(), ElementsAre("desk \"one\" $HOME `id`"));
  EXPECT_EQ(fake.fetched(), console.url() + "/downloads/install.sh\n");
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_EQ(event_names(driver).back(), "add_device_done");
}

TEST(AddDevice, AnInstallerThatFailsGivesItsTextAfterItsLines) {
  TestConsole console;
  FakeHome fake("echo 'error: disk full'\nexit 4\n");
  Driver driver(fake.env());
  sign_in(driver, console.url());
  EXPECT_EQ(driver.call("add_device", {{"name", "box"}}), test::resolved());
  EXPECT_EQ(driver.wait_event("add_device_done"),
            json({{"error", "the installer exited with an error — see the log above"}, {"ok", false}}));
  EXPECT_THAT(driver.payloads("install_log"), ElementsAre("› preparing install…", "error: disk full"));
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_EQ(event_names(driver).back(), "add_device_done");
}

const char* const NOT_SIGNED_IN_LINE = "› not signed in — doing local cleanup only; remove it from the dashboard too";
const char* const UNINSTALL_FIRST_LINE = "› stopping and removing the agent…";

struct RemoveCase {
  const char* name;
  bool sign_in;
  bool sign_out_after;
  std::string config;  // config.yaml, or empty for none; CONSOLE stands for the console's URL
  std::vector<std::string> lines_before_uninstall;
  std::string fetched_from;  // "session", "config" or "" (no URL at all)
  bool decommissioned;
};

TEST(RemoveDevice, AccountStepAndConsoleChoice) {
  const RemoveCase cases[] = {
      {"never signed in, installed: the configuration's console",
       false,
       false,
       "node_id: \"n-1\"\nconsole_url: \"CONFIG//\"\n",
       {NOT_SIGNED_IN_LINE},
       "config",
       false},
      {"never signed in, nothing installed: no URL at all", false, false, "", {NOT_SIGNED_IN_LINE}, "", false},
      {"signed in, no configuration: the node id is missing", true, false, "", {NOT_SIGNED_IN_LINE}, "session", false},
      {"signed in, node id a bare number counts as missing",
       true,
       false,
       "node_id: 12345\n",
       {NOT_SIGNED_IN_LINE},
       "session",
       false},
      // Ids that would make the removal name another resource: the node
      // collection, or (once the dot segments are resolved) the API's root.
      {"signed in, empty node id counts as missing",
       true,
       false,
       "node_id: \"\"\n",
       {NOT_SIGNED_IN_LINE},
       "session",
       false},
      {"signed in, node id . counts as missing", true, false, "node_id: .\n", {NOT_SIGNED_IN_LINE}, "session", false},
      {"signed in, node id .. counts as missing",
       true,
       false,
       "node_id: '..'\n",
       {NOT_SIGNED_IN_LINE},
       "session",
       false},
      {"signed in and node known: the session's console for both steps, the refusal noted",
       true,
       false,
       "node_id: \"n-1\"\nconsole_url: \"CONFIG\"\n",
       {"› removing the device from your account…",
        "  (account removal: console removal failed (HTTP 409) — continuing with local cleanup)"},
       "session",
       true},
      {"signed out after a sign-in: the last sign-in's console",
       true,
       true,
       "node_id: \"n-1\"\nconsole_url: \"CONFIG\"\n",
       {NOT_SIGNED_IN_LINE},
       "session",
       false},
  };
  TestConsole console(200, 409);
  const std::string config_url = "http://127.0.0.1:9/elsewhere";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome fake("echo \"removing $HOME/.norvik-agent\"\n");
    if (!c.config.empty()) {
      std::string yaml = c.config;
      if (auto at = yaml.find("CONFIG"); at != std::string::npos) yaml.replace(at, 6, config_url);
      fake.write_config(yaml);
    }
    const auto removals_before = console.removals().size();
    const auto deletes_before = console.delete_paths().size();
    Driver driver(fake.env());
    if (c.sign_in) sign_in(driver, console.url() + "//");
    if (c.sign_out_after) {
      EXPECT_EQ(driver.call("logout"), test::resolved());
    }
    EXPECT_EQ(driver.call("remove_device"), test::resolved());
    EXPECT_EQ(driver.wait_event("remove_device_done"), OK);

    std::vector<std::string> expected = c.lines_before_uninstall;
    expected.push_back(UNINSTALL_FIRST_LINE);
    expected.push_back("removing " + fake.home.string() + "/.norvik-agent");
    std::vector<std::string> lines;
    for (const auto& p : driver.payloads("remove_log")) lines.push_back(p);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_EQ(event_names(driver).back(), "remove_device_done");

    const std::string base = c.fetched_from == "session" ? console.url() : c.fetched_from == "config" ? config_url : "";
    EXPECT_EQ(fake.fetched(), base + "/downloads/uninstall.sh\n");
    const auto removals = console.removals();
    ASSERT_EQ(removals.size() - removals_before, c.decommissioned ? 1u : 0u);
    EXPECT_EQ(console.delete_paths().size() - deletes_before, c.decommissioned ? 1u : 0u);
    if (c.decommissioned) {
      EXPECT_EQ(removals.back(), "n-1 Bearer acc-1");
    }
  }
}

TEST(RemoveDevice, AnUninstallerThatFailsGivesItsText) {
  FakeHome fake("echo 'cannot remove'\nexit 1\n");
  Driver driver(fake.env());
  EXPECT_EQ(driver.call("remove_device"), test::resolved());
  EXPECT_EQ(driver.wait_event("remove_device_done"),
            json({{"error", "the uninstaller exited with an error — see the log above"}, {"ok", false}}));
  EXPECT_THAT(driver.payloads("remove_log"), ElementsAre(NOT_SIGNED_IN_LINE, UNINSTALL_FIRST_LINE, "cannot remove"));
  EXPECT_EQ(driver.finish(), 0);
}

// A download that fails is a failed job, told after curl's own error; a script
// larger than a pipe's buffer that ends early counts by its own status.
TEST(DeviceScripts, TheJobFollowsTheDownloadAndTheScript) {
  TempDir dir;
  std::string big = "echo \"installing $NVK_NODE_NAME\"\nexit 0\n";
  while (big.size() < 1024 * 1024 + 4096) big += "# " + std::string(78, '-') + "\n";
  big += "echo never\n";
  write_file(dir.path / "big.sh", big);
  test::LocalConsole console({"--account", "a@example.com:pw", "--install-script", (dir.path / "big.sh").string()});
  TestConsole no_scripts;  // answers 404 for both scripts
  Driver driver({{"HOME", (dir.path / "home").string()}});

  sign_in(driver, console.url);
  EXPECT_EQ(driver.call("add_device", {{"name", "box"}}), test::resolved());
  EXPECT_EQ(driver.wait_event("add_device_done", std::chrono::minutes(2)), OK);
  EXPECT_THAT(driver.payloads("install_log"), ElementsAre("› preparing install…", "installing box"));

  sign_in(driver, no_scripts.url());
  EXPECT_EQ(driver.call("add_device", {{"name", "box"}}), test::resolved());
  EXPECT_EQ(driver.wait_event("add_device_done"),
            json({{"error", "the installer exited with an error — see the log above"}, {"ok", false}}));
  auto lines = driver.payloads("install_log");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "› preparing install…");
  EXPECT_THAT(lines[3].get<std::string>(), StartsWith("curl: (22) "));

  EXPECT_EQ(driver.call("remove_device"), test::resolved());
  EXPECT_EQ(driver.wait_event("remove_device_done"),
            json({{"error", "the uninstaller exited with an error — see the log above"}, {"ok", false}}));
  lines = driver.payloads("remove_log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], UNINSTALL_FIRST_LINE);
  EXPECT_THAT(lines[2].get<std::string>(), StartsWith("curl: (22) "));
  EXPECT_EQ(driver.finish(), 0);
}

// Every program the application starts begins with default signal
// dispositions, nothing blocked and only its standard streams, even when the
// application was started with SIGPIPE ignored, signals blocked and a stray
// descriptor open. A probe stands in for each program and notes what it got.
TEST(Children, StartCleanWhateverTheApplicationInherited) {
  test::OrphanReaper reaper;  // the agent stand-ins wait for a TERM the fake kill never sends
  TempDir dir;
  const fs::path bin = dir.path / "bin", home = dir.path / "home", agent = home / ".norvik-agent";
  const fs::path probe_log = dir.path / "probe.log";
  fs::create_directories(bin);
  fs::create_directories(agent / "venv" / "bin");
  for (const char* name : {"kill", "xdg-open", "installer", "uninstaller"}) {
    fs::create_symlink(VELMORA_PROBE, bin / name);
  }
  fs::create_symlink(VELMORA_PROBE, agent / "venv" / "bin" / "python");
  write_file(agent / "config.yaml", "console_url: \"http://127.0.0.1:9\"\n");
  write_file(dir.path / "install.sh", shell_quoted((bin / "installer").string()) + "\n");
  write_file(dir.path / "uninstall.sh", shell_quoted((bin / "uninstaller").string()) + "\n");
  test::LocalConsole console({"--account", "a@example.com:pw", "--install-script", (dir.path / "install.sh").string(),
                              "--uninstall-script", (dir.path / "uninstall.sh").string()});
  const char* path = std::getenv("PATH");
  Driver driver({{"HOME", home.string()},
                 {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                 {"VELMORA_PROBE_OUT", probe_log.string()}},
                {}, {VELMORA_CARELESS_LAUNCH});

  sign_in(driver, console.url);
  EXPECT_EQ(driver.call("add_device", {{"name", "box"}}), test::resolved());
  EXPECT_EQ(driver.wait_event("add_device_done"), OK);
  EXPECT_EQ(driver.call("agent_start"), test::resolved());
  EXPECT_EQ(driver.call("agent_stop"), test::resolved());
  EXPECT_EQ(driver.call("open_url", {{"url", "https://example.org/"}}), test::resolved());
  EXPECT_EQ(driver.call("remove_device"), test::resolved());
  EXPECT_EQ(driver.wait_event("remove_device_done"), OK);

  // The opener is not waited for: its line may come last.
  std::map<std::string, std::vector<std::string>> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    seen.clear();
    std::istringstream lines(test::slurp(probe_log));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      seen[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    if (seen.size() == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string clean = "SigBlk=0000000000000000 SigIgn=0000000000000000 fds=0,1,2";
  EXPECT_THAT(seen["installer"], ElementsAre(clean));
  EXPECT_THAT(seen["uninstaller"], ElementsAre(clean));
  EXPECT_THAT(seen["python"], ElementsAre(clean, clean));
  EXPECT_THAT(seen["xdg-open"], ElementsAre(clean));
  EXPECT_THAT(seen["kill"], ::testing::Each(clean));
  EXPECT_FALSE(seen["kill"].empty());
  EXPECT_EQ(driver.finish(), 0);
}

// The readable memory of a process, region by region, as a core dump would
// hold it. This process is the driver's parent, so it may read it.
std::vector<std::string> memory_of(pid_t pid) {
  std::vector<std::string> regions;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return regions;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
    if (line.ends_with("[vvar]") || line.ends_with("[vsyscall]")) continue;
    std::string bytes(end - start, '\0');
    const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (n > 0) regions.push_back(bytes.substr(0, static_cast<size_t>(n)));
  }
  ::close(mem);
  return regions;
}

size_t copies_in(const std::vector<std::string>& regions, const std::string& text) {
  size_t count = 0;
  for (const auto& region : regions) {
    for (size_t at = region.find(text); at != std::string::npos; at = region.find(text, at + 1)) ++count;
  }
  return count;
}

// Text nobody else would write, `size` bytes long.
std::string unlikely_text(const std::string& prefix, size_t size, unsigned seed) {
  std::string out = prefix;
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[(seed >> 16) % 36];
  }
  return out;
}

// Once signed in, added (with an installer that prints its token) and signed
// out again, with every job over, and after a line of the driver's own that
// carried the password once more, nothing of the password, the access token
// or the enrollment token is left in the process, whole or as a tail of 8
// bytes (the C library's heap overwrites the start of a block it takes back):
// not in the session, the jobs, the JSON reader, libcurl, the installer's
// environment, its output or the driver's input. Signed in and out with
// nothing added, no later job runs on the stack the sign-in's thread leaves
// behind, so what that thread left there stays to be found.
TEST(Secrets, NoneIsLeftInMemoryAfterSignInAddAndSignOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's heap keeps freed blocks whole, the JSON reader's scratch text of a token included";
#endif
  const struct {
    const char* name;
    std::string script;  // the installer, printing its token
    const char* shown;   // the install line that holds it; none: nothing is added
  } cases[] = {
      {"signed in and out, nothing added", "", nullptr},
      {"a line of text", "echo \"using enrollment token $NVK_TOKEN\"\n", "using enrollment token ‹token›"},
      // A byte that is not UTF-8 has the line repaired before it is masked.
      {"a line with a byte that is not UTF-8", "printf 'using enrollment token %s\\377\\n' \"$NVK_TOKEN\"\n",
       "using enrollment token ‹token›\uFFFD"},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string password = unlikely_text("pw-", 40, seed++);
    const std::string access = unlikely_text("acc-", 124, seed++);
    const std::string enroll = unlikely_text("enr-", 64, seed++);
    test::ScriptedServer console;
    console.server->Post("/api/v2/auth/login", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"access_token", access}}.dump(), "application/json");
    });
    console.server->Post("/api/v2/agents/enroll-tokens", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"enrollment_token", enroll}}.dump(), "application/json");
    });
    console.start();
    const std::string url = console.url();

    FakeHome fake(c.script);
    Driver driver(fake.env());
    ASSERT_EQ(driver.call("login", {{"consoleUrl", url}, {"email", "a@example.com"}, {"password", password}}),
              test::resolved());
    ASSERT_EQ(driver.wait_event("login_done"), OK);
    if (c.shown != nullptr) {
      ASSERT_EQ(driver.call("add_device", {{"name", "box"}}), test::resolved());
      ASSERT_EQ(driver.wait_event("add_device_done"), OK);
      EXPECT_THAT(driver.payloads("install_log"), Contains(c.shown));
    }
    ASSERT_EQ(driver.call("logout"), test::resolved());
    ASSERT_EQ(driver.call("agent_status", {{"x", password}})["value"]["signed_in"], false);
    // The jobs' threads end after their done events; only the main thread stays.
    const fs::path tasks = "/proc/" + std::to_string(driver.pid) + "/task";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto threads = [&] { return std::distance(fs::directory_iterator(tasks), fs::directory_iterator()); };
    while (threads() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(threads(), 1);

    const auto memory = memory_of(driver.pid);
    // The reading works: the console's URL stays in the session by design.
    ASSERT_GT(copies_in(memory, url + "\0"s), 0u);
    for (const std::string& secret : {password, access, enroll}) {
      EXPECT_EQ(copies_in(memory, secret.substr(secret.size() - 8)), 0u) << secret.substr(0, 4);
    }
    EXPECT_EQ(driver.finish(), 0);
  }
}

// The account's nodes as the local console lists them: id → name.
std::map<std::string, std::string> nodes_of(const test::LocalConsole& console) {
  std::map<std::string, std::string> out;
  for (const auto& node : console.nodes(console.sign_in("a@example.com", "pw"))) out[node["node_id"]] = node["name"];
  return out;
}

bool any_line_holds(const std::vector<json>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.get<std::string>().find(text) != std::string::npos) return true;
  }
  return false;
}

// The whole life of this device, with the console's own scripts and a real curl.
TEST(DeviceLifecycle, AddStartStopAndRemoveAgainstTheLocalConsole) {
  test::OrphanReaper reaper;  // agent processes a failed run would leave behind
  TempDir home;
  test::LocalConsole console({"--account", "a@example.com:pw"});
  Driver driver({{"HOME", home.path.string()}});
  sign_in(driver, console.url + "/");

  EXPECT_EQ(driver.call("add_device", {{"name", "e2e \"desk\""}}), test::resolved());
  ASSERT_EQ(driver.wait_event("add_device_done", std::chrono::minutes(2)), OK);
  const auto install_lines = driver.payloads("install_log");
  ASSERT_GE(install_lines.size(), 3u);
  EXPECT_EQ(install_lines.front(), "› preparing install…");
  EXPECT_TRUE(any_line_holds(install_lines, "node name: e2e desk")) << json(install_lines).dump(1);
  EXPECT_TRUE(any_line_holds(install_lines, "using enrollment token ‹token›")) << json(install_lines).dump(1);
  EXPECT_TRUE(any_line_holds(install_lines, "installing into ~/.norvik-agent")) << json(install_lines).dump(1);
  EXPECT_FALSE(any_line_holds(install_lines, "vet_")) << "an enrollment token shown unmasked";

  const auto nodes = nodes_of(console);
  ASSERT_EQ(nodes.size(), 1u);
  const std::string node_id = nodes.begin()->first;
  EXPECT_EQ(nodes.begin()->second, "e2e \"desk\"");
  json status = driver.call("agent_status")["value"];
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["node_id"], node_id);
  EXPECT_EQ(status["console_url"], console.url);

  EXPECT_EQ(driver.call("agent_start"), test::resolved());
  EXPECT_EQ(driver.call("agent_status")["value"]["running"], true);
  EXPECT_EQ(driver.call("agent_stop"), test::resolved());
  EXPECT_EQ(driver.call("agent_status")["value"]["running"], false);

  EXPECT_EQ(driver.call("remove_device"), test::resolved());
  ASSERT_EQ(driver.wait_event("remove_device_done", std::chrono::minutes(2)), OK);
  const auto remove_lines = driver.payloads("remove_log");
  ASSERT_GE(remove_lines.size(), 3u);
  EXPECT_EQ(remove_lines[0], "› removing the device from your account…");
  EXPECT_EQ(remove_lines[1], "› stopping and removing the agent…");
  EXPECT_TRUE(any_line_holds(remove_lines, "uninstall complete")) << json(remove_lines).dump(1);
  EXPECT_FALSE(any_line_holds(remove_lines, "(account removal")) << json(remove_lines).dump(1);

  status = driver.call("agent_status")["value"];
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(nodes_of(console).empty());
  EXPECT_EQ(driver.finish(), 0);
  EXPECT_EQ(event_names(driver).back(), "remove_device_done");
}

}  // namespace
}  // namespace velmora
