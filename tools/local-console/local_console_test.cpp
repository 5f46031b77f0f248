// The local console as its clients meet it: its endpoints over HTTP, and the
// install and uninstall scripts it serves, run by bash against a temporary home.

#include "support/local_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LocalConsole;
using test::TempDir;

const std::string ADA = "ada@example.org";
const std::string ADA_PASSWORD = "pa:ss word";
const std::string BOB = "bob@example.org";
const std::string BOB_PASSWORD = "hunter2";

// An HTTP error status is an ordinary result here, for the tests to compare. `body` is a discarded
// JSON value when the response was not JSON.
struct Answer {
  int status = 0;
  json body;
};

// Sends one request on a client of its own, so no connection state passes between calls. An empty
// `token` sends no Authorization header at all, which is how the tests ask as a stranger. `body`
// is sent only with POST, and a method other than GET or DELETE goes out as POST.
Answer exchange(const std::string& url, const std::string& method, const std::string& target,
                const std::string& body = "", const std::string& token = "") {
  httplib::Client client(url);
  client.set_read_timeout(30s);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  httplib::Result res = method == "GET"      ? client.Get(target, headers)
                        : method == "DELETE" ? client.Delete(target, headers)
                                             : client.Post(target, headers, body, "application/json");
  // Only a request that got no response throws; a 4xx or 5xx still counts as a result.
  if (!res) throw std::runtime_error("request to the local console failed");
  // With exceptions off, a body that is no JSON leaves the status usable instead of ending the
  // test.
  return {res->status, json::parse(res->body, nullptr, false)};
}

// A new fixture, and so a new console, is made for each test: tokens and nodes never carry over.
// `dir` is declared before `console`, so it is destroyed after it and the accounts file outlives
// the console.
struct Console : testing::Test {
  TempDir dir;
  std::unique_ptr<LocalConsole> console;
  void SetUp() override {
    // The file mixes a comment, an entry ending in CR LF and an empty line. Bob's sign-in with
    // plain "hunter2" works only if the carriage return is not taken as part of his password.
    test::write_file(dir.path / "accounts", "# test accounts\n" + BOB + ":" + BOB_PASSWORD + "\r\n\n");
    console = std::make_unique<LocalConsole>(
        std::vector<std::string>{"--account", ADA + ":" + ADA_PASSWORD, "--accounts-file", (dir.path / "accounts")});
  }
  // `name` is put into the query as it stands, so callers pass it percent-encoded. The status is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value; a
  // missing member gives an empty token.
  std::string mint(const std::string& token, const std::string& name) {
    auto a = exchange(console->url, "POST", "/api/v2/agents/enroll-tokens?node_name=" + name, "", token);
    EXPECT_EQ(a.status, 200);
    return a.body.value("enrollment_token", "");
  }
  // No account token is sent: the enrollment token alone has to tell the console whose node this
  // is.
  std::string enroll(const std::string& enrollment_token) {
    auto a =
        exchange(console->url, "POST", "/api/v2/agents/enroll", json{{"enrollment_token", enrollment_token}}.dump());
    EXPECT_EQ(a.status, 201);
    return a.body.value("node_id", "");
  }
};

TEST_F(Console, SignInTakesTheAccountsItWasGiven) {
  const std::string& url = console->url;
  // Well-formed credentials that do not match give 401, the same for an unknown address as for a
  // wrong password. A missing or non-string field, or a body that is no JSON object, gives 400.
  const std::pair<std::string, int> cases[] = {
      {json{{"email", ADA}, {"password", ADA_PASSWORD}}.dump(), 200},
      {json{{"email", BOB}, {"password", BOB_PASSWORD}}.dump(), 200},
      {json{{"email", ADA}, {"password", BOB_PASSWORD}}.dump(), 401},
      {json{{"email", "eve@example.org"}, {"password", ADA_PASSWORD}}.dump(), 401},
      {json{{"email", ADA}}.dump(), 400},
      {json{{"email", ADA}, {"password", 5}}.dump(), 400},
      {"[]", 400},
      {"not json", 400},
      {"", 400},
  };
  for (const auto& [body, status] : cases) {
    auto a = exchange(url, "POST", "/api/v2/auth/login", body);
    EXPECT_EQ(a.status, status) << body;
    if (status == 200) {
      EXPECT_TRUE(a.body["access_token"].is_string()) << body;
    }
  }
}

TEST_F(Console, NodesBelongToTheAccountThatMintedTheirToken) {
  const std::string ada = console->sign_in(ADA, ADA_PASSWORD);
  const std::string bob = console->sign_in(BOB, BOB_PASSWORD);
  EXPECT_EQ(exchange(console->url, "POST", "/api/v2/agents/enroll-tokens?node_name=x").status, 401);
  EXPECT_EQ(exchange(console->url, "POST", "/api/v2/agents/enroll-tokens?node_name=x", "", "forged").status, 401);
  // The bearer token is valid here, so the 400 is for the absent node_name.
  EXPECT_EQ(exchange(console->url, "POST", "/api/v2/agents/enroll-tokens", "", ada).status, 400);

  // Decodes to "Ada's box/1": a quote, a space and a slash must survive the query and come back in
  // the node list below.
  const std::string token = mint(ada, "Ada%27s%20box%2F1");
  // Three refusals are kept apart: 401 for a token the console does not know, 400 for a body
  // without the field, and 409 for a token already used.
  EXPECT_EQ(exchange(console->url, "POST", "/api/v2/agents/enroll", R"({"enrollment_token":"unknown"})").status, 401);
  EXPECT_EQ(exchange(console->url, "POST", "/api/v2/agents/enroll", R"({"token":1})").status, 400);
  const std::string node = enroll(token);
  // Single use.
  EXPECT_EQ(exchange(console->url, "POST", "/api/v2/agents/enroll", json{{"enrollment_token", token}}.dump()).status,
            409);

  EXPECT_EQ(console->nodes(ada), json::parse(R"([{"node_id":")" + node + R"(","name":"Ada's box/1"}])"));
  EXPECT_EQ(console->nodes(bob), json::array());
  EXPECT_EQ(exchange(console->url, "GET", "/api/v2/nodes").status, 401);

  // Removal needs both flags; with `acknowledge` alone it is answered 400 below.
  const std::string removal = "/api/v2/nodes/" + node + "?acknowledge=true&migrate=true";
  EXPECT_EQ(exchange(console->url, "DELETE", removal).status, 401);
  // Another account's node is answered like one that does not exist, the same 404 Ada gets after
  // removing it. The refused attempts come first, so her 200 also shows that none of them removed
  // the node.
  EXPECT_EQ(exchange(console->url, "DELETE", removal, "", bob).status, 404);
  EXPECT_EQ(exchange(console->url, "DELETE", "/api/v2/nodes/" + node + "?acknowledge=true", "", ada).status, 400);
  EXPECT_EQ(exchange(console->url, "DELETE", removal, "", ada).status, 200);
  EXPECT_EQ(exchange(console->url, "DELETE", removal, "", ada).status, 404);
  EXPECT_EQ(console->nodes(ada), json::array());
}

TEST_F(Console, ScriptsCallBackToTheConsoleTheyCameFrom) {
  for (const std::string path : {"/downloads/install.sh", "/downloads/uninstall.sh"}) {
    httplib::Client client(console->url);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/x-shellscript");
    EXPECT_TRUE(res->body.starts_with("#!/usr/bin/env bash\n"));
    EXPECT_EQ(res->body.find("{{CONSOLE_URL}}"), std::string::npos);
  }
  httplib::Client client(console->url);
  // The connection still goes to the console's own address; only the Host header differs, and the
  // script's CONSOLE_URL must follow that header.
  auto install = client.Get("/downloads/install.sh", {{"Host", "localhost:" + std::to_string(console->port)}});
  ASSERT_TRUE(install);
  EXPECT_NE(install->body.find("CONSOLE_URL='http://localhost:" + std::to_string(console->port) + "'\n"),
            std::string::npos);
  // Whatever the client claims to be its host must not reach the script as code.
  for (const std::string host : {"x';reboot;'", "a b", "$(id)"}) {
    // The first value would close the single quotes around CONSOLE_URL and begin a command of its
    // own. The console must refuse such a host with 400 rather than serve a script.
    auto refused = client.Get("/downloads/install.sh", {{"Host", host}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << host;
  }
}

// --- the scripts, run as the application runs them ---

struct ScriptRun {
  int status = -1;  // exit status, or -1 when not exited normally
  std::string output;
};

// `curl -fsSL URL | bash` with HOME and the extra variables, output and errors together.
ScriptRun run_script(const std::string& url, const fs::path& home,
                     std::vector<std::pair<std::string, std::string>> env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  // The URL travels in a variable, so the shell never parses its characters. The pipeline's status
  // is that of the last `bash`, not of curl, so a failed download shows in the output rather than
  // in the status.
  opts.argv = {"bash", "-c", "curl -fsSL \"$SCRIPT_URL\" | bash"};
  env.emplace_back("HOME", home.string());
  env.emplace_back("SCRIPT_URL", url);
  opts.env = env;
  opts.stdout_fd = out[1];
  opts.stderr_fd = out[1];
  // The parent's copy of the write end is closed right after this, or the read loop below would
  // never see the end of the output.
  auto pid = spawn_process(opts);
  ::close(out[1]);
  if (!pid) throw std::runtime_error(pid.error());
  ScriptRun run;
  char buf[4096];
  // Reads to the end before waiting: a script that filled the pipe while nobody read it would
  // block and never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  auto status = wait_process(*pid);
  if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  return run;
}

// An agent process launched from the agent home as agent_start does, its
// output on a pipe that stays open until the process has been waited for.
struct Agent {
  pid_t pid = -1;
  int output = -1;
  // Closes the pipe only. The process is neither stopped nor reaped here; the test must do both.
  ~Agent() {
    if (output >= 0) ::close(output);
  }
};

Agent start_agent(const fs::path& agent_home, const std::string& mode) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  // "main.py" and "config.yaml" are relative, so they depend on the working directory set below. A
  // `mode` of "daemon" becomes "--daemon".
  opts.argv = {(agent_home / "venv/bin/python").string(), "main.py", "--config", "config.yaml", "--" + mode};
  opts.cwd = agent_home.string();
  opts.stdout_fd = out[1];
  auto pid = spawn_process(opts);
  ::close(out[1]);
  if (!pid) throw std::runtime_error(pid.error());
  // Built directly in the caller's variable. A copy would have both destructors close the same
  // descriptor.
  return Agent{*pid, out[0]};
}

// The agent's first line, once it has written it.
std::string first_line(const Agent& agent) {
  // Reads byte by byte so that nothing beyond the line break is taken: a second call returns the
  // agent's next line. If the output ends first, the text so far is returned.
  std::string text;
  char c;
  while (::read(agent.output, &c, 1) == 1 && c != '\n') text += c;
  return text;
}

TEST_F(Console, InstallEnrollsRunsAndUninstallStopsAndRemoves) {
  const std::string ada = console->sign_in(ADA, ADA_PASSWORD);
  const std::string token = mint(ada, "desk%20%22one%22");
  TempDir home;
  const fs::path agent_home = home.path / ".norvik-agent";

  ScriptRun install = run_script(console->url + "/downloads/install.sh", home.path,
                                 {{"NVK_TOKEN", token}, {"NVK_NODE_NAME", "desk one"}});
  ASSERT_EQ(install.status, 0) << install.output;
  // Lines that show the token and the home, so the application's masking has work to do.
  EXPECT_NE(install.output.find("using enrollment token " + token + "\n"), std::string::npos) << install.output;
  EXPECT_NE(install.output.find("installing into " + agent_home.string() + "\n"), std::string::npos);

  const json nodes = console->nodes(ada);
  // Must stop the test on failure, since indexing a const array past its end is undefined.
  ASSERT_EQ(nodes.size(), 1u);
  // The name comes from minting the token, not from NVK_NODE_NAME, which says "desk one" without
  // quotes.
  EXPECT_EQ(nodes[0]["name"], "desk \"one\"");
  const std::string config = test::slurp(agent_home / "config.yaml");
  // The leading line break ties the key to the start of a line, so a longer key ending in
  // "node_id" does not match.
  EXPECT_NE(config.find("\nnode_id: \"" + nodes[0]["node_id"].get<std::string>() + "\"\n"), std::string::npos)
      << config;
  EXPECT_NE(config.find("\nconsole_url: \"" + console->url + "\"\n"), std::string::npos) << config;
  EXPECT_TRUE(fs::is_symlink(agent_home / "venv/bin/python"));
  EXPECT_TRUE(fs::exists(agent_home / "main.py"));

  // A token is good for one installation only.
  ScriptRun again = run_script(console->url + "/downloads/install.sh", home.path, {{"NVK_TOKEN", token}});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("error: this enrollment token has already been used"), std::string::npos) << again.output;
  ScriptRun bogus = run_script(console->url + "/downloads/install.sh", home.path, {{"NVK_TOKEN", "made-up"}});
  EXPECT_NE(bogus.status, 0);
  EXPECT_NE(bogus.output.find("error: the console refused the enrollment token"), std::string::npos) << bogus.output;

  // Both processes run until asked to stop; the gateway's pid file names one already gone.
  Agent running = start_agent(agent_home, "daemon");
  const pid_t agent = running.pid;
  test::write_file(agent_home / "agent.pid", std::to_string(agent));
  // Blocks until the agent has printed, so the uninstall below meets a process that is already up.
  EXPECT_EQ(first_line(running), "norvik daemon: running as pid " + std::to_string(agent) + " for node " +
                                     nodes[0]["node_id"].get<std::string>());
  // Larger than any process id Linux hands out, so it cannot name a live process by chance.
  test::write_file(agent_home / "gateway.pid", "999999999\n");

  ScriptRun uninstall = run_script(console->url + "/downloads/uninstall.sh", home.path, {});
  EXPECT_EQ(uninstall.status, 0) << uninstall.output;
  EXPECT_NE(uninstall.output.find("stopped the agent process (" + std::to_string(agent) + ")"), std::string::npos)
      << uninstall.output;
  EXPECT_NE(uninstall.output.find("the gateway process (999999999) was not running"), std::string::npos)
      << uninstall.output;
  EXPECT_FALSE(fs::exists(agent_home));
  // TERM ends the agent with status 0.
  int status = 0;
  // The agent is this process's child, so its exit status is kept, and its id is not reused, until
  // it is collected here.
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Text left in the pipe can still be read after the writer has exited.
  EXPECT_EQ(first_line(running), "norvik daemon: stopping");

  ScriptRun nothing = run_script(console->url + "/downloads/uninstall.sh", home.path, {});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_NE(nothing.output.find("nothing to remove"), std::string::npos) << nothing.output;
}

TEST_F(Console, UninstallLeavesAStrangersProcessAlone) {
  TempDir home;
  const fs::path agent_home = home.path / ".norvik-agent";
  // A stale pid file that now names some unrelated process.
  SpawnOptions sleeper;
  sleeper.argv = {"sleep", "600"};
  const pid_t stranger = spawn_process(sleeper).value();
  test::write_file(agent_home / "agent.pid", std::to_string(stranger));
  ScriptRun uninstall = run_script(console->url + "/downloads/uninstall.sh", home.path, {});
  EXPECT_EQ(uninstall.status, 0) << uninstall.output;
  EXPECT_NE(uninstall.output.find("is not the norvik agent: left alone"), std::string::npos) << uninstall.output;
  EXPECT_EQ(::kill(stranger, 0), 0);
  // The home is removed even though the process named in its pid file was spared.
  EXPECT_FALSE(fs::exists(agent_home));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

}  // namespace
}  // namespace velmora
