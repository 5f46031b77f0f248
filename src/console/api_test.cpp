#include "console/api.h"
#include "base/text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/servers.h"
#include "support/local_console.h"
#include "support/support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::closed_port;
using test::LocalConsole;
using test::RawServer;
using test::ScriptedServer;
using test::TempDir;

// Long enough never to run out on a loaded machine; the time-out tests pass their own.
constexpr std::chrono::milliseconds LIMIT = 30s;
// Used where the server holds the connection open without finishing its answer. A call that waits
// for the rest then fails after half a second instead of LIMIT's thirty.
constexpr std::chrono::milliseconds SHORT = 500ms;

const std::string EMAIL = "ada@example.org";

// Takes the results of all three requests, Status included. An unexpected success becomes a marker
// that matches no failure text, so the comparison fails readably and error() is not read from a
// result that has none. The string is returned by value, so it outlives a temporary result.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "<success>" : r.error();
}
// Copies the secret into an ordinary string for comparing. A failure yields a fixed marker and
// loses its reason, so tests that want the reason shown assert on the result itself.
std::string value_of(const Result<Secret>& r) { return r ? std::string(r->view()) : "<error>"; }
// Contains a colon of its own, so the EMAIL:PASSWORD account argument holds two. It has to be
// split at the first one for the sign-in with this password to succeed.
const std::string PASSWORD = "correct horse: battery";

TEST(TrimTrailingSlashes, RemovesEverySlashAtTheEndAndNothingElse) {
  // Covers the two extremes as well: a text of slashes alone becomes empty, and an empty text
  // stays empty. Slashes inside the text, doubled or not, are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"https://console.example", "https://console.example"},
      {"https://console.example/", "https://console.example"},
      {"https://console.example///", "https://console.example"},
      {"https://console.example/base/", "https://console.example/base"},
      {"///", ""},
      {"", ""},
      {"/a//b", "/a//b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_trailing_slashes(in), out) << in;
}

TEST(PercentEncode, AsLibcurlEscapesEveryByteAlone) {
  // libcurl is the reference for what the console decodes: each byte value
  // alone, all of them in one part, and text in several scripts.
  std::string every;
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never reach 256,
  // leaving the loop without an end.
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  std::vector<std::string> parts = {every, "my box/\xc3\xbc", "\xe6\x97\xa5 a+b=c&d?e#f%"};
  for (const char c : every) parts.emplace_back(1, c);
  for (const std::string& part : parts) {
    // The length is passed along because the first part starts with a zero byte; measured as a C
    // string it would have length 0.
    char* escaped = curl_easy_escape(nullptr, part.data(), static_cast<int>(part.size()));
    ASSERT_NE(escaped, nullptr);
    // EXPECT rather than ASSERT, so a mismatch still reaches curl_free below. PrintToString makes
    // control bytes visible in the message.
    EXPECT_EQ(percent_encode(part), escaped) << testing::PrintToString(part);
    curl_free(escaped);
  }
}

// --- the happy paths, against the real local console ---

struct AgainstLocalConsole : testing::Test {
  // googletest builds a new fixture object for each test, so the tests here do not share a console
  // or its nodes.
  LocalConsole console{{"--account", EMAIL + ":" + PASSWORD}};
};

TEST_F(AgainstLocalConsole, SignsInMintsAndRemovesANode) {
  auto token = do_login(console.url, EMAIL, PASSWORD, LIMIT);
  // The streamed error() is evaluated only when the assertion fails, since the macro keeps it in
  // its failure branch. On success there would be no error to read.
  ASSERT_TRUE(token) << token.error();
  EXPECT_FALSE(token->empty());

  // The doubled slash on the base must not reach the path. The node name holds a space, a slash
  // and a two-byte letter, so getting it back unchanged from the enrollment below shows that the
  // encoding and the console's decoding agree.
  auto enrollment = do_mint(console.url + "//", *token, "kitchen pc/ü", LIMIT);
  ASSERT_TRUE(enrollment) << enrollment.error();

  // Enroll as the installer would, then remove the node it created.
  httplib::Client client(console.url);
  auto res = client.Post("/api/v2/agents/enroll", nlohmann::json{{"enrollment_token", enrollment->view()}}.dump(),
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);
  const auto node = nlohmann::json::parse(res->body);
  EXPECT_EQ(node["name"], "kitchen pc/ü");
  // The count is taken before and after the removal, so the empty list further down shows that the
  // node really went and not merely that the request was accepted.
  EXPECT_EQ(console.nodes(std::string(token->view())).size(), 1u);

  auto removed = do_decommission(console.url + "/", *token, node["node_id"].get<std::string>(), LIMIT);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(console.nodes(std::string(token->view())).empty());
  // Removing it again: the console no longer knows it, which counts as removed.
  EXPECT_TRUE(do_decommission(console.url, *token, node["node_id"].get<std::string>(), LIMIT));
}

TEST_F(AgainstLocalConsole, RefusalsGiveTheirTexts) {
  // A wrong password and an unknown address give the same text, so the person signing in cannot
  // tell from it which of the two was wrong.
  EXPECT_EQ(error_of(do_login(console.url + "/", EMAIL, "wrong", LIMIT)), "Incorrect email or password");
  EXPECT_EQ(error_of(do_login(console.url, "nobody@example.org", PASSWORD, LIMIT)), "Incorrect email or password");
  // The text quotes the URL as it was sent, with "a b" already turned into a%20b.
  EXPECT_EQ(error_of(do_mint(console.url, "not-a-token", "a b", LIMIT)),
            "could not create an enroll token: " + console.url +
                "/api/v2/agents/enroll-tokens?node_name=a%20b: status code 401");
  EXPECT_EQ(error_of(do_decommission(console.url, "not-a-token", "n", LIMIT)), "console removal failed (HTTP 401)");
}

// --- status failures ---

// A server that answers every console path with `status` and `body`.
struct Answering : ScriptedServer {
  // The handler captures status and body by value because it runs after the constructor's
  // parameters are gone. One handler serves both methods, and the constructor ends with start(),
  // so url() can be used as soon as the object exists.
  Answering(int status, std::string body) {
    auto handler = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    server->Post(R"(/api/v2/.*)", handler);
    server->Delete(R"(/api/v2/.*)", handler);
    start();
  }
};

TEST(ConsoleStatus, SignInTellsA401ApartAndGivesTheCodeOtherwise) {
  const std::pair<int, std::string> cases[] = {
      {401, "Incorrect email or password"}, {403, "login failed (HTTP 403)"}, {400, "login failed (HTTP 400)"},
      {500, "login failed (HTTP 500)"},     {503, "login failed (HTTP 503)"},
  };
  for (const auto& [status, text] : cases) {
    // The body offers a token although the status is a failure. If do_login read the body before
    // looking at the status, it would return "never read" and the comparison would show it.
    Answering server(status, R"({"access_token":"never read"})");
    EXPECT_EQ(error_of(do_login(server.url(), EMAIL, PASSWORD, LIMIT)), text) << status;
  }
}

// Traces the name "my box/ü" into the URL: the space becomes %20, the slash %2F, and ü its two
// UTF-8 bytes %C3%BC. An unencoded slash or space would show up here as a different text.
TEST(ConsoleStatus, MintDescribesTheFailureWithTheEncodedUrl) {
  for (int status : {401, 403, 500}) {
    Answering server(status, "{}");
    EXPECT_EQ(error_of(do_mint(server.url() + "/", "tok", "my box/ü", LIMIT)),
              "could not create an enroll token: " + server.url() +
                  "/api/v2/agents/enroll-tokens?node_name=my%20box%2F%C3%BC: status code " + std::to_string(status));
  }
}

// A node that is already gone is the wanted end state, so a removal can be repeated after an
// answer was lost. Other failures, 409 among them, keep their code in the text.
TEST(ConsoleStatus, RemovalCountsA404AsRemoved) {
  // nullopt means the removal must succeed; otherwise the string is the exact failure text.
  const std::pair<int, std::optional<std::string>> cases[] = {
      {200, std::nullopt},
      {204, std::nullopt},
      {404, std::nullopt},
      {409, "console removal failed (HTTP 409)"},
      {401, "console removal failed (HTTP 401)"},
      {500, "console removal failed (HTTP 500)"},
  };
  for (const auto& [status, text] : cases) {
    // The body is not JSON, yet 200 must still count as success: a removal is judged by its status
    // alone.
    Answering server(status, "not json at all");
    auto removed = do_decommission(server.url(), "tok", "node-1", LIMIT);
    if (text) {
      EXPECT_EQ(error_of(removed), *text) << status;
    } else {
      EXPECT_TRUE(removed) << status << ": " << removed.error();
    }
  }
}

TEST(ConsoleStatus, AFailureBodyIsNeverWaitedFor) {
  // The status arrives, the body never does: the answer is the status, at once.
  RawServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 100000\r\n\r\n{\"err", true);
  // The headers promise 100000 bytes but only five follow, and the connection stays open. A client
  // that waited for the body would run into SHORT and give a time-out text instead of the one for
  // 401.
  EXPECT_EQ(error_of(do_login(server.url(), EMAIL, PASSWORD, SHORT)), "Incorrect email or password");
}

// --- success bodies ---

TEST(ConsoleBody, TheTokenIsTheStringMemberAndNothingElse) {
  // One body serves both requests, since each looks for its own member name and the cases carry
  // both names where a token is expected.
  struct Case {
    std::string body;
    std::optional<std::string> token;  // nullopt: the "no … in response" text
  };
  const Case cases[] = {
      {R"({"access_token":"abc","enrollment_token":"abc","other":1})", "abc"},
      {R"({"access_token":"","enrollment_token":""})", ""},
      {R"({"access_token":"t\u00fc\n","enrollment_token":"t\u00fc\n"})", "tü\n"},
      {R"({"access_token":5,"enrollment_token":5})", std::nullopt},
      {R"({"access_token":null,"enrollment_token":null})", std::nullopt},
      {R"({"access_token":["x"],"enrollment_token":{"x":1}})", std::nullopt},
      {R"({"token":"x"})", std::nullopt},
      {R"([{"access_token":"x","enrollment_token":"x"}])", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    Answering server(200, c.body);
    auto login = do_login(server.url(), EMAIL, PASSWORD, LIMIT);
    auto mint = do_mint(server.url(), "tok", "n", LIMIT);
    if (c.token) {
      EXPECT_EQ(value_of(login), *c.token) << c.body;
      EXPECT_EQ(value_of(mint), *c.token) << c.body;
    } else {
      EXPECT_EQ(error_of(login), "no access_token in response") << c.body;
      EXPECT_EQ(error_of(mint), "no enrollment_token in response") << c.body;
    }
  }
}

TEST(ConsoleBody, ABodyThatIsNotJsonGivesTheReadersFault) {
  // The last body starts with a complete object. Had the reader stopped there, the answer would be
  // the text for a missing token, so this case shows that trailing text makes the whole body
  // invalid.
  for (const std::string body : {"not json", "", "{\"access_token\":\"abc\"", "{\"a\":1} trailing"}) {
    Answering server(200, body);
    auto login = do_login(server.url(), EMAIL, PASSWORD, LIMIT);
    ASSERT_FALSE(login) << body;
    // Only the start is compared, because the error number and position after it differ between
    // the four bodies.
    EXPECT_TRUE(login.error().starts_with("Failed to read JSON: [json.exception.parse_error.")) << login.error();
    auto mint = do_mint(server.url(), "tok", "n", LIMIT);
    ASSERT_FALSE(mint) << body;
    EXPECT_TRUE(mint.error().starts_with("Failed to read JSON: ")) << mint.error();
  }
}

TEST(ConsoleBody, ATokenInABodyThatIsNotJsonNeverReachesTheText) {
  // The reader's fault names the token it stopped at; here that is the secret,
  // cut short, with a stray control character, a bad escape or a bad byte.
  for (const std::string body : {"{\"access_token\":\"tok-Secret9", "{\"access_token\":\"tok-Secret9\x01\"}",
                                 "{\"access_token\":\"tok-Secret9\\q\"}", "{\"access_token\":\"tok-Secret9\xff\"}"}) {
    Answering server(200, body);
    const std::string login = error_of(do_login(server.url(), EMAIL, PASSWORD, LIMIT));
    EXPECT_TRUE(
        login.starts_with("Failed to read JSON: [json.exception.parse_error.101] parse error at line 1, column "))
        << login;
    EXPECT_EQ(login.find("Secret9"), std::string::npos) << login;
    const std::string mint = error_of(do_mint(server.url(), "tok", "n", LIMIT));
    EXPECT_TRUE(mint.starts_with("Failed to read JSON: ")) << mint;
    EXPECT_EQ(mint.find("Secret9"), std::string::npos) << mint;
  }
}

TEST(ConsoleBody, RunningOutOfTimeInTheBodyGivesTheClientsTimeOutText) {
  // Status 200 arrives with 8 of the promised 500 body bytes, so the limit runs out while the body
  // is being read.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"access", true);
  auto login = do_login(server.url(), EMAIL, PASSWORD, SHORT);
  ASSERT_FALSE(login);
  // The console did answer, so the text must not claim that it was out of reach. The partial body
  // must not be handed to the JSON reader either, which would hide the time-out behind a parse
  // error.
  EXPECT_FALSE(login.error().starts_with("could not reach the console")) << login.error();
  EXPECT_FALSE(login.error().starts_with("Failed to read JSON")) << login.error();
  EXPECT_NE(login.error().find("timed out"), std::string::npos) << login.error();
}

// --- what goes over the wire ---

struct Recorded {
  // Guards the list against handlers running on several server threads. Tests read it without the
  // lock once the blocking call is over: a handler records its request before it answers, so the
  // entry is there by then.
  std::mutex mutex;
  std::vector<httplib::Request> requests;
  void add(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    requests.push_back(req);
  }
  // A handler that notes each request and answers 200 with this JSON body, if any.
  httplib::Server::Handler answering(std::string body = {}) {
    // The handler keeps a pointer to this object, so the object has to outlive the server. Tests
    // declare it before the server, which makes it the last of the two to be destroyed.
    return [this, body](const httplib::Request& req, httplib::Response& res) {
      add(req);
      if (!body.empty()) res.set_content(body, "application/json");
    };
  }
};

// What one request must have carried; an empty header must not have been sent.
struct Sent {
  // The target is the raw request target with its query, before httplib decodes it, so the
  // percent-encoding itself can be compared.
  std::string method, target, content_type, authorization, body;
};

void expect_sent(const httplib::Request& req, const Sent& sent) {
  EXPECT_EQ(req.method, sent.method);
  EXPECT_EQ(req.target, sent.target);
  for (const auto& [name, value] :
       {std::pair{"Content-Type", sent.content_type}, {"Authorization", sent.authorization}}) {
    if (value.empty()) {
      EXPECT_FALSE(req.has_header(name)) << name;
    } else {
      EXPECT_EQ(req.get_header_value(name), value) << name;
    }
  }
  EXPECT_EQ(req.body, sent.body);
}

TEST(ConsoleRequest, SignInSendsExactlyTheObjectWithEmailFirst) {
  Recorded seen;
  ScriptedServer server;
  server.server->Post("/api/v2/auth/login", seen.answering(R"({"access_token":"t"})"));
  server.start();
  // Quotes, backslashes, control characters and a non-ASCII letter all have to pass through JSON
  // escaping. The password below also has a space at each end, which must not be trimmed.
  const std::string email = "A\"da\\ \x01\t\n@ü.example";
  const std::string password = " pässword with \"quotes\" and \\ / \x1f ";
  ASSERT_TRUE(do_login(server.url() + "///", email, password, LIMIT));
  ASSERT_EQ(seen.requests.size(), 1u);
  // The body is compared byte for byte, so spacing, escaping and member order all count.
  // ordered_json keeps members in the order they are written here.
  expect_sent(seen.requests[0], {"POST", "/api/v2/auth/login", "application/json", "",
                                 nlohmann::ordered_json{{"email", email}, {"password", password}}.dump()});
}

TEST(ConsoleRequest, MintAndRemovalCarryTheBearerTokenAndTheEncodedNames) {
  Recorded seen;
  ScriptedServer server;
  // httplib matches routes against the path without its query, so the node name does not appear
  // here; expect_sent checks it through the target.
  server.server->Post("/api/v2/agents/enroll-tokens", seen.answering(R"({"enrollment_token":"e"})"));
  server.server->Delete(R"(/api/v2/nodes/.*)", seen.answering());
  server.start();
  ASSERT_TRUE(do_mint(server.url() + "/", "tok.en-1", "Ada's \"box\" 1/2", LIMIT));
  ASSERT_TRUE(do_decommission(server.url(), "tok.en-1", "node 1/ü", LIMIT));
  // An empty id still sends a request, to the bare /nodes/ path with the same query.
  ASSERT_TRUE(do_decommission(server.url(), "tok.en-1", "", LIMIT));
  // An assertion, not an expectation, because the lines below index the list and would read past
  // its end if a request were missing.
  ASSERT_EQ(seen.requests.size(), 3u);

  expect_sent(seen.requests[0], {"POST", "/api/v2/agents/enroll-tokens?node_name=Ada%27s%20%22box%22%201%2F2", "",
                                 "Bearer tok.en-1", ""});
  expect_sent(seen.requests[1],
              {"DELETE", "/api/v2/nodes/node%201%2F%C3%BC?acknowledge=true&migrate=true", "", "Bearer tok.en-1", ""});
  expect_sent(seen.requests[2], {"DELETE", "/api/v2/nodes/?acknowledge=true&migrate=true", "", "Bearer tok.en-1", ""});
}

// --- transport failures ---

TEST(ConsoleTransport, NobodyListeningIsAConnectionFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  // The text is built from a prefix, the URL, the kind of failure and a detail. Comparison stops
  // after the kind, since the detail can differ between systems. Sign-in and removal share one
  // prefix, while minting has its own.
  const std::string login = error_of(do_login(base, EMAIL, PASSWORD, LIMIT));
  EXPECT_TRUE(login.starts_with("could not reach the console: " + base + "/api/v2/auth/login: Connection Failed: "))
      << login;
  const std::string mint = error_of(do_mint(base, "t", "n", LIMIT));
  EXPECT_TRUE(mint.starts_with("could not create an enroll token: " + base +
                               "/api/v2/agents/enroll-tokens?node_name=n: Connection Failed: "))
      << mint;
  const std::string removal = error_of(do_decommission(base, "t", "n", LIMIT));
  EXPECT_TRUE(removal.starts_with("could not reach the console: " + base +
                                  "/api/v2/nodes/n?acknowledge=true&migrate=true: Connection Failed: "))
      << removal;
}

TEST(ConsoleTransport, UnusableUrlsFailBeforeAnyConnection) {
  // The path is appended to the base before the URL is judged, so an empty base is reported as
  // /api/v2/auth/login. Without a scheme or with a space in the host it is a bad URL. A
  // well-formed URL with a scheme other than http or https is an unknown scheme, even ftp, which
  // libcurl itself can speak.
  const std::pair<std::string, std::string> cases[] = {
      {"", "could not reach the console: /api/v2/auth/login: Bad URL: "},
      {"console.example", "could not reach the console: console.example/api/v2/auth/login: Bad URL: "},
      {"http://exa mple.org", "could not reach the console: http://exa mple.org/api/v2/auth/login: Bad URL: "},
      {"ftp://127.0.0.1", "could not reach the console: ftp://127.0.0.1/api/v2/auth/login: Unknown Scheme: "},
      {"gopherx://x", "could not reach the console: gopherx://x/api/v2/auth/login: Unknown Scheme: "},
  };
  for (const auto& [base, prefix] : cases) {
    const std::string text = error_of(do_login(base, EMAIL, PASSWORD, LIMIT));
    EXPECT_TRUE(text.starts_with(prefix)) << text;
  }
}

TEST(ConsoleTransport, AServerThatNeverAnswersRunsIntoTheLimit) {
  // The connection is accepted but not a byte comes back, so the kind is a network error and not a
  // failed connection. With no status received, this counts as not reaching the console, unlike a
  // time-out inside a body.
  RawServer server("", true);
  const std::string text = error_of(do_login(server.url(), EMAIL, PASSWORD, SHORT));
  EXPECT_TRUE(text.starts_with("could not reach the console: " + server.url() + "/api/v2/auth/login: Network Error: "))
      << text;
  const std::string removal = error_of(do_decommission(server.url(), "t", "n", SHORT));
  EXPECT_TRUE(removal.starts_with("could not reach the console: ")) << removal;
}

TEST(ConsoleTransport, MalformedAnswersAreBadStatusOrBadHeader) {
  // The first three replies fail in the status line, one of them only by its version number 9.1.
  // The last two have a good status line, so the fault must be put on the headers: a line without
  // a colon, and a length that is no number.
  const std::pair<std::string, std::string> cases[] = {
      {"garbage\r\n\r\n", "Bad Status"},
      {"HTTP/1.1 abc OK\r\n\r\n", "Bad Status"},
      {"HTTP/9.1 200 OK\r\n\r\n", "Bad Status"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 2\r\n\r\n{}", "Bad Header"},
      {"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n{}", "Bad Header"},
  };
  for (const auto& [reply, kind] : cases) {
    RawServer server(reply);
    const std::string text = error_of(do_login(server.url(), EMAIL, PASSWORD, LIMIT));
    EXPECT_TRUE(text.starts_with("could not reach the console: " + server.url() + "/api/v2/auth/login: " + kind + ": "))
        << text;
  }
}

TEST(ConsoleTransport, ProxyFailuresAreToldApart) {
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  test::ScopedEnv upper("HTTPS_PROXY", std::nullopt);
  // An https target makes the client ask the proxy for a tunnel first, and the refusals below
  // answer that request. Nothing listens on the target port, so a client that skipped the proxy
  // would report a failed connection instead.
  const std::string target = "https://127.0.0.1:" + std::to_string(closed_port());
  const std::pair<std::string, std::string> tunnel_refusals[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "Provided proxy credentials are incorrect"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", "Proxy failed to connect"},
  };
  for (const auto& [reply, kind] : tunnel_refusals) {
    RawServer proxy(reply);
    test::ScopedEnv use("https_proxy", proxy.url());
    const std::string text = error_of(do_login(target, EMAIL, PASSWORD, LIMIT));
    EXPECT_TRUE(text.starts_with("could not reach the console: " + target + "/api/v2/auth/login: " + kind + ": "))
        << text;
  }
  // Neither value is a usable proxy address: one has an unclosed bracket, the other an unknown
  // scheme. The client must report this and not fall back to connecting directly.
  for (const std::string setting : {"http://[unclosed", "nonsense://proxy"}) {
    test::ScopedEnv use("https_proxy", setting);
    const std::string text = error_of(do_login(target, EMAIL, PASSWORD, LIMIT));
    EXPECT_TRUE(text.starts_with("could not reach the console: " + target + "/api/v2/auth/login: Malformed proxy: "))
        << text;
  }
}

// --- redirects ---

TEST(ConsoleRedirect, AChainIsFollowedAndNamedInAStatusFailure) {
  ScriptedServer server;
  // 307 and 308 keep the method and the body across a redirect. The hops are registered for POST
  // only, so a client that switched to GET would not get through.
  server.server->Post("/api/v2/auth/login",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop/1", 307); });
  server.server->Post("/api/v2/agents/enroll-tokens",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop/1", 307); });
  server.server->Post("/hop/1",
                      [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hop/2", 308); });
  server.server->Post("/hop/2", [](const httplib::Request& req, httplib::Response& res) {
    // Tells the two callers apart: minting sends a bearer token, which stays with the request on
    // the same host, and the sign-in sends none. Minting therefore ends in 403 and the sign-in
    // goes on to the body.
    if (req.has_header("Authorization")) {
      res.status = 403;
      return;
    }
    // The sign-in body survives the hops.
    auto body = nlohmann::json::parse(req.body);
    // Returns the posted e-mail as the token, so comparing the result with EMAIL proves that the
    // body arrived intact after two hops.
    res.set_content(nlohmann::json{{"access_token", body["email"]}}.dump(), "application/json");
  });
  server.start();
  EXPECT_EQ(value_of(do_login(server.url(), EMAIL, PASSWORD, LIMIT)), EMAIL);
  // The final URL comes first, because that is where the status came from. The URL first asked for
  // follows in brackets.
  EXPECT_EQ(error_of(do_mint(server.url(), "tok", "n", LIMIT)),
            "could not create an enroll token: " + server.url() + "/hop/2: status code 403 (redirected from " +
                server.url() + "/api/v2/agents/enroll-tokens?node_name=n)");
}

TEST(ConsoleRedirect, AnEndlessChainIsTooManyRedirects) {
  ScriptedServer server;
  // Each answer adds an x to the path, as in /login, /loginx, /loginxx, so no URL comes up twice.
  // The chain can be ended only by counting the hops, not by spotting a repeated address.
  server.server->Post(
      R"(/.*)", [](const httplib::Request& req, httplib::Response& res) { res.set_redirect(req.path + "x", 307); });
  server.start();
  const std::string text = error_of(do_login(server.url(), EMAIL, PASSWORD, LIMIT));
  EXPECT_TRUE(text.starts_with("could not reach the console: ")) << text;
  EXPECT_NE(text.find(": Too Many Redirects: "), std::string::npos) << text;
}

TEST(ConsoleRedirect, TheBearerTokenStaysWithItsHost) {
  Recorded seen;
  ScriptedServer server;
  server.server->Post("/api/v2/agents/enroll-tokens", [&](const httplib::Request& req, httplib::Response& res) {
    // localhost is this very server, yet to the client it is another host.
    res.set_redirect(
        req.get_param_value("node_name") == "same" ? server.url() + "/moved" : server.url("localhost") + "/moved", 307);
  });
  server.server->Post("/moved", seen.answering(R"({"enrollment_token":"moved"})"));
  server.start();

  // Both calls succeed and reach /moved; they differ only in the host named by the redirect. Only
  // /moved records, hence two entries for four requests.
  ASSERT_EQ(value_of(do_mint(server.url(), "secret-token", "same", LIMIT)), "moved");
  ASSERT_EQ(value_of(do_mint(server.url(), "secret-token", "other", LIMIT)), "moved");
  ASSERT_EQ(seen.requests.size(), 2u);
  EXPECT_EQ(seen.requests[0].get_header_value("Authorization"), "Bearer secret-token");
  EXPECT_FALSE(seen.requests[1].has_header("Authorization"));
  // Shows that the second call really went to localhost. The port is unchanged, so a different
  // host name alone is enough for the token to be dropped.
  EXPECT_EQ(seen.requests[1].get_header_value("Host"), "localhost:" + std::to_string(server.port));
}

// A console that answers each of its three requests with the row's redirect,
// written byte for byte, beside places that would take anything: another host
// on the same port (127.0.0.2) and another port of the same host. What those
// places received is what counts: never a request of the sign-in, never the
// password, never the access token.
struct HostileRedirect : testing::Test {
  void SetUp() override {
    // The other host listens on the console's own port, so that only the
    // host tells them apart.
    for (int tries = 0; !other_host && tries < 20; ++tries) {
      console = std::make_unique<test::HostileServer>("127.0.0.1");
      try {
        other_host = std::make_unique<test::HostileServer>("127.0.0.2", console->port);
      } catch (const std::runtime_error&) {
      }
    }
    ASSERT_TRUE(other_host) << "no port free on both 127.0.0.1 and 127.0.0.2";
    other_port = std::make_unique<test::HostileServer>("127.0.0.1");
    for (test::HostileServer* place : {other_host.get(), other_port.get()}) {
      place->answer_with([](const std::string&) { return ok("elsewhere"); });
    }
  }

  static std::string ok(const std::string& token) {
    const std::string body = nlohmann::json{{"access_token", token}, {"enrollment_token", token}}.dump();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // The row's text with its places filled in.
  std::string place(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
        {"{self}", console->url()},
        {"{other}", other_host->url()},
        {"{otherport}", std::to_string(other_port->port)},
        {"{port}", std::to_string(console->port)},
        {"{mint}", console->url() + "/api/v2/agents/enroll-tokens?node_name=n"},
    };
    for (const auto& [name, value] : names) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  std::unique_ptr<test::HostileServer> console, other_host, other_port;
};

// `want` ending in "*" is a prefix of the text.
void expect_text(const std::string& got, const std::string& want, const std::string& where) {
  if (want.ends_with('*')) {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << where << "\n  got: " << got;
  } else {
    EXPECT_EQ(got, want) << where;
  }
}

TEST_F(HostileRedirect, ThePasswordAndTheTokenGoOnlyWhereTheRulesAllow) {
  struct Case {
    std::string answer;  // status line and header lines of the console's answer
    std::string login, mint, removal;
  };
  const std::string moved = "moved", elsewhere = "elsewhere", removed = "<success>";
  const Case cases[] = {
      // Two Location lines, a header line that looks like a status line between them.
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: {other}/api/v2/auth/login\r\nHTTP/1.1: 200 OK\r\n"
       "Location: /api/v2/auth/login2\r\n",
       "login failed (HTTP 307)", "could not create an enroll token: {mint}: status code 307",
       "console removal failed (HTTP 307)"},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nHTTP/1.1: 200 OK\r\nLocation: {other}/x\r\n",
       "login failed (HTTP 307)", "could not create an enroll token: {mint}: status code 307",
       "console removal failed (HTTP 307)"},
      {"HTTP/1.1 308 X\r\nLocation: {other}/x\r\nLocation: /moved\r\n", "login failed (HTTP 308)",
       "could not create an enroll token: {mint}: status code 308", "console removal failed (HTTP 308)"},
      {"HTTP/1.1 301 X\r\nLocation: /moved\r\nLocation: {other}/x\r\n", "login failed (HTTP 301)",
       "could not create an enroll token: {mint}: status code 301", "console removal failed (HTTP 301)"},
      {"HTTP/1.1 307 X\r\nLocation:\r\nLocation: {other}/x\r\n", "login failed (HTTP 307)",
       "could not create an enroll token: {mint}: status code 307", "console removal failed (HTTP 307)"},
      // Another host, by each redirecting status.
      {"HTTP/1.1 301 X\r\nLocation: {other}/api/v2/auth/login\r\n", "login failed (HTTP 301)", elsewhere, removed},
      {"HTTP/1.1 302 X\r\nLocation: {other}/api/v2/auth/login\r\n", "login failed (HTTP 302)", elsewhere, removed},
      {"HTTP/1.1 303 X\r\nLocation: {other}/api/v2/auth/login\r\n", "login failed (HTTP 303)", elsewhere, removed},
      {"HTTP/1.1 307 X\r\nLocation: {other}/api/v2/auth/login\r\n", "login failed (HTTP 307)", elsewhere, removed},
      {"HTTP/1.1 308 X\r\nLocation: {other}/api/v2/auth/login\r\n", "login failed (HTTP 308)", elsewhere, removed},
      // The same place, by each redirecting status.
      {"HTTP/1.1 301 X\r\nLocation: /moved\r\n", moved, moved, removed},
      {"HTTP/1.1 302 X\r\nLocation: {self}/moved\r\n", moved, moved, removed},
      {"HTTP/1.1 303 X\r\nLocation: /moved\r\n", moved, moved, removed},
      {"HTTP/1.1 307 X\r\nLocation: {self}/moved\r\n", moved, moved, removed},
      {"HTTP/1.1 308 X\r\nLocation: /moved\r\n", moved, moved, removed},
      // An empty or folded Location.
      {"HTTP/1.1 307 X\r\nLocation:\r\n", "Failed to read JSON: *", "Failed to read JSON: *", removed},
      {"HTTP/1.1 307 X\r\nLocation:\r\n {other}/x\r\n", "Failed to read JSON: *", "Failed to read JSON: *", removed},
      {"HTTP/1.1 307 X\r\nLocation: /moved\r\n\t{other}/x\r\n", moved, moved, removed},
      // Relative, scheme-relative and absolute targets, with and without userinfo.
      {"HTTP/1.1 307 X\r\nLocation: moved\r\n", moved, moved, removed},
      {"HTTP/1.1 307 X\r\nLocation: //127.0.0.1:{port}/moved\r\n", moved, moved, removed},
      {"HTTP/1.1 307 X\r\nLocation: //127.0.0.2:{port}/x\r\n", "login failed (HTTP 307)", elsewhere, removed},
      {"HTTP/1.1 307 X\r\nLocation: http://ada:pw@127.0.0.1:{port}/moved\r\n", moved, moved, removed},
      {"HTTP/1.1 307 X\r\nLocation: http://ada:pw@127.0.0.2:{port}/x\r\n", "login failed (HTTP 307)", elsewhere,
       removed},
      {"HTTP/1.1 307 X\r\nLocation: http://127.0.0.1:{port}@127.0.0.2:{port}/x\r\n", "login failed (HTTP 307)",
       elsewhere, removed},
      // Another port; the host written otherwise.
      {"HTTP/1.1 307 X\r\nLocation: http://127.0.0.1:{otherport}/x\r\n", "login failed (HTTP 307)", elsewhere, removed},
      {"HTTP/1.1 307 X\r\nLocation: HTTP://127.0.0.%31:{port}/moved\r\n", moved, moved, removed},
      {"HTTP/1.1 307 X\r\nLocation: http://127.1:{port}/moved\r\n", moved, moved, removed},
      {"HTTP/1.1 307 X\r\nLocation: http://127.0.0.%32:{port}/x\r\n", "login failed (HTTP 307)", elsewhere, removed},
      {"HTTP/1.1 307 X\r\nLocation: http://127.2:{port}/x\r\n", "login failed (HTTP 307)", elsewhere, removed},
      // Interim answers before the redirect: only the final answer's Location counts.
      {"HTTP/1.1 100 Continue\r\nLocation: {other}/x\r\n\r\nHTTP/1.1 307 X\r\nLocation: /moved\r\n", moved, moved,
       removed},
      {"HTTP/1.1 103 Early Hints\r\nLocation: /moved\r\n\r\nHTTP/1.1 308 X\r\nLocation: {other}/x\r\n",
       "login failed (HTTP 308)", elsewhere, removed},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 302 X\r\nLocation: {other}/x\r\n",
       "login failed (HTTP 302)", elsewhere, removed},
  };
  const std::string token = "tok-Kq29sEcret";
  for (const Case& c : cases) {
    const std::string answer = place(c.answer) + "Content-Length: 0\r\n\r\n";
    console->answer_with([&answer](const std::string& request) {
      const std::string target = request.substr(0, request.find("\r\n"));
      for (const char* api : {" /api/v2/auth/login ", " /api/v2/agents/enroll-tokens?", " /api/v2/nodes/n?"}) {
        if (target.find(api) != std::string::npos) return answer;
      }
      return ok("moved");
    });
    const std::string where = "answer:\n" + answer;
    other_host->forget();
    other_port->forget();

    auto login = do_login(console->url(), EMAIL, PASSWORD, LIMIT);
    expect_text(login ? std::string(login->view()) : login.error(), place(c.login), where);
    // The sign-in never goes anywhere else, with or without its password.
    EXPECT_TRUE(other_host->received().empty()) << where;
    EXPECT_TRUE(other_port->received().empty()) << where;

    auto mint = do_mint(console->url(), token, "n", LIMIT);
    expect_text(mint ? std::string(mint->view()) : mint.error(), place(c.mint), where);
    expect_text(error_of(do_decommission(console->url(), token, "n", LIMIT)), place(c.removal), where);
    for (test::HostileServer* place : {other_host.get(), other_port.get()}) {
      for (const std::string& request : place->received()) {
        // (A target's own userinfo is sent as libcurl sends it: the server's words, not ours.)
        EXPECT_EQ(request.find(token), std::string::npos) << where << "\nreceived:\n" << request;
        EXPECT_EQ(request.find("Bearer"), std::string::npos) << where << "\nreceived:\n" << request;
        EXPECT_EQ(request.find(PASSWORD), std::string::npos) << where << "\nreceived:\n" << request;
      }
    }
  }
}

// After a redirect within the console the next request is what libcurl makes
// of it when it follows one itself: 301, 302 and 303 turn a POST into a GET
// without its body, 307 and 308 keep method and body; a DELETE stays one.
TEST(ConsoleRedirect, TheNextRequestKeepsOrDropsItsMethodAsLibcurlDoes) {
  test::HostileServer console;
  const std::pair<int, const char*> cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const auto& [status, after_post] : cases) {
    console.forget();
    console.answer_with([status](const std::string& request) {
      if (request.find(" /moved") != std::string::npos) return HostileRedirect::ok("moved");
      return "HTTP/1.1 " + std::to_string(status) + " X\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n";
    });
    ASSERT_EQ(value_of(do_login(console.url(), EMAIL, PASSWORD, LIMIT)), "moved") << status;
    ASSERT_EQ(value_of(do_mint(console.url(), "tok", "n", LIMIT)), "moved") << status;
    ASSERT_TRUE(do_decommission(console.url(), "tok", "n", LIMIT)) << status;
    const auto received = console.received();
    ASSERT_EQ(received.size(), 6u) << status;
    const std::string sign_in = nlohmann::ordered_json{{"email", EMAIL}, {"password", PASSWORD}}.dump();
    auto body_of = [](const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); };
    EXPECT_TRUE(received[1].starts_with(std::string(after_post) + " /moved HTTP/1.1\r\n")) << status << received[1];
    EXPECT_EQ(body_of(received[1]), after_post == std::string("POST") ? sign_in : "") << status;
    EXPECT_TRUE(received[3].starts_with(std::string(after_post) + " /moved HTTP/1.1\r\n")) << status << received[3];
    EXPECT_NE(received[3].find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << status << received[3];
    EXPECT_TRUE(received[5].starts_with("DELETE /moved HTTP/1.1\r\n")) << status << received[5];
    EXPECT_NE(received[5].find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << status << received[5];
  }
}

// Through a proxy the console can have a name, and the default port: the
// same place however its name, its case or its port is written, and no other.
TEST(ConsoleRedirect, TheSignInKnowsItsOriginHoweverItIsWritten) {
  test::HostileServer proxy;
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  test::ScopedEnv use("http_proxy", proxy.url());
  const std::pair<std::string, std::string> cases[] = {
      {"http://console.example:80/moved", "moved"},
      {"http://CONSOLE.Example/moved", "moved"},
      {"http://console%2eexample/moved", "moved"},
      {"http://c%4Fnsole.example:0080/moved", "moved"},
      {"http://console.example:8080/moved", "login failed (HTTP 307)"},
      {"http://console.example.:80/moved", "login failed (HTTP 307)"},
      {"http://other.example/moved", "login failed (HTTP 307)"},
      {"http://console.example@other.example/moved", "login failed (HTTP 307)"},
      {"https://console.example/moved", "login failed (HTTP 307)"},
  };
  for (const auto& [location, want] : cases) {
    proxy.forget();
    proxy.answer_with([&location](const std::string& request) {
      if (request.starts_with("POST http://console.example/api/v2/auth/login ")) {
        return "HTTP/1.1 307 X\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
      }
      return HostileRedirect::ok("moved");
    });
    auto login = do_login("http://console.example", EMAIL, PASSWORD, LIMIT);
    EXPECT_EQ(login ? std::string(login->view()) : login.error(), want) << location;
    const auto received = proxy.received();
    ASSERT_EQ(received.size(), want == "moved" ? 2u : 1u) << location;
    for (const std::string& request : received) {
      std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(head.find("\r\nhost: console.example\r\n") != std::string::npos ||
                  head.find("\r\nhost: console.example:80\r\n") != std::string::npos)
          << location << "\nreceived:\n"
          << request;
    }
  }
}

// --- https ---

struct ConsoleHttps : testing::Test {
  // The certificates are made once and shared by the tests of this suite. They are held in static
  // pointers because googletest's suite hooks are static and run outside any fixture object. The
  // misnamed one is issued for elsewhere.example, so its name check fails even when its authority
  // is trusted.
  static void SetUpTestSuite() {
    dir = new TempDir();
    trusted = new test::TestCerts(test::make_test_certs(dir->path / "trusted"));
    other = new test::TestCerts(test::make_test_certs(dir->path / "other"));
    misnamed = new test::TestCerts(test::make_test_certs(dir->path / "misnamed", "DNS:elsewhere.example"));
  }
  // Goes in reverse order of creation, so the directory holding the certificate files is let go
  // last.
  static void TearDownTestSuite() {
    delete misnamed;
    delete other;
    delete trusted;
    delete dir;
  }
  // Starts an https server that answers only the sign-in. It is returned through a pointer, and
  // the caller's unique_ptr decides how long it runs.
  static std::unique_ptr<ScriptedServer> serve(const test::TestCerts& certs) {
    auto server = std::make_unique<ScriptedServer>(certs.cert.string(), certs.key.string());
    server->server->Post("/api/v2/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"over tls"})", "application/json");
    });
    server->start();
    return server;
  }
  inline static TempDir* dir = nullptr;
  inline static test::TestCerts* trusted = nullptr;
  inline static test::TestCerts* other = nullptr;
  inline static test::TestCerts* misnamed = nullptr;
};

TEST_F(ConsoleHttps, TheCertificateAuthorityNamedBySslCertFileIsTrusted) {
  auto server = serve(*trusted);
  // The next test sets other values within the same process and expects other outcomes, so the
  // variable has to be read for each request and not once at start-up.
  test::ScopedEnv ca("SSL_CERT_FILE", trusted->ca.string());
  EXPECT_EQ(value_of(do_login(server->url(), EMAIL, PASSWORD, LIMIT)), "over tls");
  // The local console serves https the same way.
  LocalConsole console(
      {"--account", EMAIL + ":" + PASSWORD, "--cert", trusted->cert.string(), "--key", trusted->key.string()});
  EXPECT_TRUE(console.url.starts_with("https://"));
  auto token = do_login(console.url, EMAIL, PASSWORD, LIMIT);
  ASSERT_TRUE(token) << token.error();
  EXPECT_TRUE(do_mint(console.url, *token, "n", LIMIT));
}

TEST_F(ConsoleHttps, AnUntrustedOrMisnamedCertificateIsRefused) {
  auto server = serve(*trusted);
  {
    test::ScopedEnv ca("SSL_CERT_FILE", std::nullopt);  // the system's roots only
    const std::string text = error_of(do_login(server->url(), EMAIL, PASSWORD, LIMIT));
    EXPECT_TRUE(
        text.starts_with("could not reach the console: " + server->url() + "/api/v2/auth/login: Connection Failed: "))
        << text;
  }
  {
    test::ScopedEnv ca("SSL_CERT_FILE", other->ca.string());  // some other authority
    const std::string text = error_of(do_login(server->url(), EMAIL, PASSWORD, LIMIT));
    EXPECT_NE(text.find(": Connection Failed: "), std::string::npos) << text;
  }
  auto misnamed_server = serve(*misnamed);
  test::ScopedEnv ca("SSL_CERT_FILE", misnamed->ca.string());  // trusted, but not for 127.0.0.1
  const std::string text = error_of(do_login(misnamed_server->url(), EMAIL, PASSWORD, LIMIT));
  EXPECT_NE(text.find(": Connection Failed: "), std::string::npos) << text;
}

TEST_F(ConsoleHttps, ARedirectFromHttpsToHttpIsNotFollowed) {
  // Atomic because a server thread increments it while the test thread reads it. It is declared
  // before the servers whose handlers refer to it, so it outlives them.
  std::atomic<int> plain_hits{0};
  ScriptedServer plain;
  plain.server->Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content(R"({"enrollment_token":"downgraded"})", "application/json");
  });
  plain.start();
  ScriptedServer secure(trusted->cert.string(), trusted->key.string());
  secure.server->Post("/api/v2/agents/enroll-tokens", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url() + "/api/v2/agents/enroll-tokens", 307);
  });
  secure.server->Post("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"enrollment_token":"upgraded"})", "application/json");
  });
  secure.start();
  ScriptedServer upgrade;
  upgrade.server->Post(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    // Names the secure server as localhost, so its certificate has to cover that name as well as
    // 127.0.0.1. The redirect changes scheme, host and port at once, which minting accepts, unlike
    // the sign-in.
    res.set_redirect(secure.url("localhost") + "/elsewhere", 307);
  });
  upgrade.start();

  test::ScopedEnv ca("SSL_CERT_FILE", trusted->ca.string());
  const std::string text = error_of(do_mint(secure.url(), "tok", "n", LIMIT));
  // The refusal names the URL it would not go to.
  EXPECT_TRUE(text.starts_with("could not create an enroll token: " + plain.url() +
                               "/api/v2/agents/enroll-tokens: Unknown Scheme: "))
      << text;
  // The error text alone would not show whether a request had already gone out in the clear; the
  // zero count does.
  EXPECT_EQ(plain_hits.load(), 0);
  // Starting on http, moving up to https is fine.
  EXPECT_EQ(value_of(do_mint(upgrade.url(), "tok", "n", LIMIT)), "upgraded");
}

// The e-mail and the password go only to the console they were meant for: the
// sign-in follows a redirect within its scheme, host and port, and any other
// redirect is its answer. Every target here would sign anyone in.
TEST_F(ConsoleHttps, TheSignInFollowsRedirectsOnlyWithinItsOrigin) {
  std::atomic<int> elsewhere_hits{0};
  auto signs_anyone_in = [&](httplib::Server& server, const char* token) {
    server.Post(R"(/.*)", [&elsewhere_hits, token](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_hits;
      res.set_content(nlohmann::json{{"access_token", token}}.dump(), "application/json");
    });
  };
  ScriptedServer other_http;
  signs_anyone_in(*other_http.server, "other http");
  other_http.start();
  ScriptedServer other_https(trusted->cert.string(), trusted->key.string());
  signs_anyone_in(*other_https.server, "other https");
  other_https.start();

  // The console under test answers the sign-in with the redirect the case asks for.
  struct Case {
    bool https;
    int status;
    std::string to;  // the Location; SELF stands for the console's own origin
    std::string want;
    std::string then = {};  // a second Location header, when not empty
  };
  const std::string self = "SELF";
  const Case cases[] = {
      {false, 307, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 307)"},
      {false, 308, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 308)"},
      {false, 302, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 302)"},
      {false, 301, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 301)"},
      {false, 307, other_https.url() + "/api/v2/auth/login", "login failed (HTTP 307)"},
      {false, 307, "//localhost:PORT/same-port-other-host", "login failed (HTTP 307)"},
      {true, 307, other_https.url() + "/api/v2/auth/login", "login failed (HTTP 307)"},
      {true, 308, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 308)"},
      {true, 307, "https://localhost:PORT/same-port-other-host", "login failed (HTTP 307)"},
      // Within the origin the chain goes on, relative or absolute.
      {false, 307, "/moved", "moved"},
      {false, 308, "SELF/moved", "moved"},
      {true, 307, "/moved", "moved"},
      {true, 308, "SELF/moved", "moved"},
      // Two Location headers: whichever comes first, the answer goes nowhere.
      {false, 307, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 307)", "SELF/moved"},
      {false, 308, other_http.url() + "/api/v2/auth/login", "login failed (HTTP 308)", "/moved"},
      {true, 307, other_https.url() + "/api/v2/auth/login", "login failed (HTTP 307)", "SELF/moved"},
      {true, 308, "/moved", "login failed (HTTP 308)", other_https.url() + "/api/v2/auth/login"},
      {false, 307, "/moved", "login failed (HTTP 307)", "/moved"},
  };
  test::ScopedEnv ca("SSL_CERT_FILE", trusted->ca.string());
  for (const Case& c : cases) {
    auto console = c.https ? std::make_unique<ScriptedServer>(trusted->cert.string(), trusted->key.string())
                           : std::make_unique<ScriptedServer>();
    ScriptedServer* self_server = console.get();
    console->server->Post("/api/v2/auth/login",
                          [&c, self_server, &self](const httplib::Request&, httplib::Response& res) {
                            auto place = [&](std::string to) {
                              if (to.starts_with(self)) to.replace(0, self.size(), self_server->url());
                              if (auto at = to.find("PORT"); at != std::string::npos)
                                to.replace(at, 4, std::to_string(self_server->port));
                              return to;
                            };
                            res.set_redirect(place(c.to), c.status);
                            if (!c.then.empty()) res.headers.emplace("Location", place(c.then));
                          });
    console->server->Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"moved"})", "application/json");
    });
    console->server->Post("/same-port-other-host", [&](const httplib::Request&, httplib::Response& res) {
      ++elsewhere_hits;
      res.set_content(R"({"access_token":"other host"})", "application/json");
    });
    console->start();
    auto got = do_login(console->url(), EMAIL, PASSWORD, LIMIT);
    EXPECT_EQ(got ? std::string(got->view()) : got.error(), c.want)
        << console->url() << " " << c.status << " to " << c.to << " then " << c.then;
  }
  EXPECT_EQ(elsewhere_hits.load(), 0);
}

}  // namespace
}  // namespace velmora
