// Sign-ins, sign-outs and session lookups from many threads at once; these
// run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/jobs.h"
#include "app/session.h"
#include "support/login_events.h"
#include "support/servers.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ScriptedServer;

// A console that hands out one fixed token.
struct TokenServer : ScriptedServer {
  explicit TokenServer(std::string token) {
    server->Post("/api/v2/auth/login", [token](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"access_token", token}}.dump(), "application/json");
    });
    start();
  }
};

// What the session holds, copied out under its lock.
struct Snapshot {
  std::optional<std::string> token;
  std::string console_url;
};
Snapshot snapshot() {
  std::lock_guard lock(session().mutex);
  const Session& now = session().value;
  return {now.token ? std::optional<std::string>(now.token->view()) : std::nullopt, now.console_url};
}

TEST(SignInConcurrency, TwoSignInsAtOnceLeaveOneWholeResult) {
  TokenServer first("token-1");
  TokenServer second("token-2");
  for (int round = 0; round < 10; ++round) {
    test::LoginEvents events;
    login(events.app(), first.url(), "a@example.org", Secret("pw"));
    login(events.app(), second.url(), "b@example.org", Secret("pw"));
    ASSERT_EQ(events.wait_for(2), std::vector<json>(2, json({{"ok", true}})));
    // Token and URL come from the same sign-in, whichever finished last.
    const Snapshot now = snapshot();
    if (now.token == "token-1") {
      EXPECT_EQ(now.console_url, first.url());
    } else {
      EXPECT_EQ(now.token, "token-2");
      EXPECT_EQ(now.console_url, second.url());
    }
  }
}

TEST(SignInConcurrency, SignInRacingSignOut) {
  TokenServer console("token");
  for (int round = 0; round < 10; ++round) {
    test::LoginEvents events;
    std::atomic<bool> done{false};
    std::thread signing_out([&] {
      while (!done) logout();
    });
    login(events.app(), console.url(), "a@example.org", Secret("pw"));
    ASSERT_EQ(events.wait_for(1).size(), 1u);
    done = true;
    signing_out.join();
    // Whatever the interleaving, the session is whole: a token is either the
    // one the console gave or absent, and the URL is the one signed in to.
    const Snapshot now = snapshot();
    EXPECT_TRUE(!now.token || *now.token == "token");
    EXPECT_EQ(now.console_url, console.url());
  }
  logout();
  EXPECT_FALSE(signed_in());
}

TEST(SessionConcurrency, EveryThreadGetsTheOneSession) {
  constexpr int THREADS = 8;
  std::vector<SessionCell*> seen(THREADS);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      SessionCell& cell = session();
      seen[i] = &cell;
      for (int n = 0; n < 100; ++n) {
        std::lock_guard lock(cell.mutex);
        cell.value.console_url = "https://console.example/" + std::to_string(i);
      }
      (void)signed_in();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (SessionCell* cell : seen) EXPECT_EQ(cell, &session());
  EXPECT_EQ(session_if_created(), &session());
}

}  // namespace
}  // namespace velmora
