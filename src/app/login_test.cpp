/*
 * Tests sign-in through the Driver's calls and events, and by calling login directly and reading
 * this process's session. Since login returns before its thread has an answer, each test waits for
 * login_done before it checks the result. The gated server makes the time in between testable:
 * wait until the request has arrived, check what must still be unchanged, then release the answer.
 */
#include "app/jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/session.h"
#include "support/login_events.h"
#include "support/servers.h"
#include "support/local_console.h"
#include "support/support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Driver;
using test::LocalConsole;
using test::ScriptedServer;
using test::TempDir;

const std::string EMAIL = "ada@example.org";
const std::string PASSWORD = "s3cret: with spaces";

json login_args(const std::string& url, const std::string& email, const std::string& password) {
  return {{"consoleUrl", url}, {"email", email}, {"password", password}};
}

// A sign-in endpoint that holds every answer until the test opens the gate,
// so the test knows the request is still under way.
struct GatedSignIn : ScriptedServer {
  GatedSignIn(int status, std::string body) {
    // The handler runs after the constructor has returned, so status and body are captured by
    // value; the gate's members are reached through this.
    server->Post("/api/v2/auth/login", [this, status, body](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      // Waiting gives up the mutex, so release() can take it. The gate never closes again, so
      // later requests pass straight through.
      changed.wait(lock, [this] { return open; });
      res.status = status;
      res.set_content(body, "application/json");
    });
    start();
  }
  ~GatedSignIn() {
    // Let held handlers finish before the gate they wait on goes away.
    release();
    server->stop();
    // Joined here because the mutex and condition variable are destroyed before the base class,
    // and a running handler still uses them.
    if (thread.joinable()) thread.join();
  }
  void wait_for_request() {
    std::unique_lock lock(mutex);
    // A fatal assertion leaves only this helper; the calling test carries on after a timeout.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [this] { return arrived > 0; })) << "the sign-in never arrived";
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool open = false;
};

struct SignInThroughTheBridge : testing::Test {
  // Declared before the driver, which reads its path when constructed and is destroyed first.
  TempDir home;
  Driver driver{{{"HOME", home.path.string()}}};
  // Hides velmora::signed_in(), which would read the test process's own session instead of asking
  // the driver.
  bool signed_in() { return driver.call("agent_status")["value"]["signed_in"].get<bool>(); }
};

TEST_F(SignInThroughTheBridge, AnswersNullAtOnceThenReportsOnceAndSignsIn) {
  GatedSignIn console(200, R"({"access_token":"tok-1","expires_in":3600})");
  EXPECT_EQ(driver.call("login", login_args(console.url(), EMAIL, PASSWORD)), test::resolved());
  console.wait_for_request();
  // The request is held, so nothing can have been reported yet.
  EXPECT_TRUE(driver.payloads("login_done").empty());
  EXPECT_FALSE(signed_in());

  console.release();
  EXPECT_EQ(driver.wait_event("login_done"), json({{"ok", true}}));
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(driver.call("logout"), test::resolved());
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(driver.finish(), 0);
  // Counted after finish(), so a second report sent after the awaited one would show up too.
  EXPECT_EQ(driver.payloads("login_done").size(), 1u);
}

TEST_F(SignInThroughTheBridge, AWrongPasswordReportsTheTextAndChangesNothing) {
  LocalConsole console({"--account", EMAIL + ":" + PASSWORD});
  ASSERT_EQ(driver.call("login", login_args(console.url, EMAIL, PASSWORD)), test::resolved());
  ASSERT_EQ(driver.wait_event("login_done"), json({{"ok", true}}));

  // Signed in already: a failed sign-in leaves that in place.
  GatedSignIn refusing(401, "{}");
  ASSERT_EQ(driver.call("login", login_args(refusing.url(), EMAIL, "wrong")), test::resolved());
  refusing.wait_for_request();
  refusing.release();
  // Exactly as the page receives it: error before ok.
  auto line = driver.next_raw_line(60s);
  ASSERT_TRUE(line);
  // Comparing raw text pins key order and spacing, which comparing parsed JSON would miss.
  EXPECT_EQ(*line, R"({"event":"login_done","payload":{"error":"Incorrect email or password","ok":false}})");
  // login writes to the session only on success, so the first token survives the 401.
  EXPECT_TRUE(signed_in());
}

TEST_F(SignInThroughTheBridge, AnUnreachableConsoleIsReported) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_port());
  ASSERT_EQ(driver.call("login", login_args(base, EMAIL, PASSWORD)), test::resolved());
  auto done = driver.wait_event("login_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["ok"], false);
  // Only the beginning is compared; whatever follows the last colon may vary.
  EXPECT_TRUE((*done)["error"].get<std::string>().starts_with("could not reach the console: " + base +
                                                              "/api/v2/auth/login: Connection Failed: "))
      << *done;
  EXPECT_FALSE(signed_in());
}

TEST(SignIn, StoresTheTokenAndTheUrlExactlyAsGiven) {
  ScriptedServer console;
  console.server->Post("/api/v2/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":""})", "application/json");
  });
  console.start();
  test::LoginEvents events;
  login(events.app(), console.url() + "//", EMAIL, Secret(PASSWORD));
  ASSERT_EQ(events.wait_for(1), std::vector<json>{json({{"ok", true}})});
  // Locked only after the event has arrived: login's thread needs this mutex to store the token,
  // so holding it during the wait would stall the sign-in.
  std::lock_guard lock(session().mutex);
  // An empty token still means signed in; the slashes stay for the later calls to trim.
  ASSERT_TRUE(session().value.token);
  EXPECT_EQ(session().value.token->view(), "");
  EXPECT_EQ(session().value.console_url, console.url() + "//");
}

}  // namespace
}  // namespace velmora
