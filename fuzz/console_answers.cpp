// The console's answers as the three requests read them: status line,
// headers (redirects, interim answers, lengths, encodings) and the JSON body,
// served byte for byte by a server on 127.0.0.1. Every request, redirects to
// other hosts included, goes to that server as the proxy, so nothing leaves
// the machine, and the server sees where each one was meant to go: the
// password and the access token only ever to the console itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "console/api.h"
#include "fuzz_support.h"

namespace {

using json = nlohmann::json;
using velmora::fuzz::InputReader;

constexpr std::string_view PASSWORD = "pw-Xq7!secret";
constexpr std::string_view BEARER = "acc-Zr81v0tokenvalue";
constexpr std::chrono::milliseconds LIMIT{10'000};

struct CannedServer {
  int fd = -1;
  int port = 0;
  std::mutex mutex;
  std::string answer;
  // A request carrying the password or the access token went elsewhere.
  std::atomic<bool> secret_elsewhere{false};
};

// The request line names where the request was meant to go (a proxy's
// request is absolute); what the program itself sends, its body and its
// headers, follows it.
bool carries_secret_elsewhere(const std::string& request, int port) {
  const size_t line_end = request.find("\r\n");
  if (line_end == std::string::npos) return false;
  const std::string_view line(request.data(), line_end);
  const std::string console = "http://127.0.0.1:" + std::to_string(port) + "/";
  const size_t space = line.find(' ');
  if (space != std::string_view::npos && line.substr(space + 1).starts_with(console)) return false;
  const std::string_view sent = std::string_view(request).substr(line_end);
  return sent.find("\"password\":\"" + std::string(PASSWORD)) != std::string_view::npos ||
         sent.find("Bearer " + std::string(BEARER)) != std::string_view::npos;
}

// Reads the request's head and body (by its Content-Length), so the answer
// does not meet a connection reset, then sends the answer and closes.
void serve_one(CannedServer& srv, int conn, const std::string& answer) {
  std::string request;
  size_t want = std::string::npos;
  char buffer[4096];
  while (want == std::string::npos || request.size() < want) {
    pollfd p{conn, POLLIN, 0};
    const int ready = ::poll(&p, 1, 2000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's once-a-second alarm
    if (ready <= 0) break;
    ssize_t n = ::read(conn, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
    const size_t head = request.find("\r\n\r\n");
    if (want == std::string::npos && head != std::string::npos) {
      want = head + 4;
      const size_t length = request.find("Content-Length: ");
      if (length != std::string::npos && length < head)
        want += std::strtoul(request.c_str() + length + 16, nullptr, 10);
    }
  }
  if (carries_secret_elsewhere(request, srv.port)) srv.secret_elsewhere = true;
  size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(conn, SHUT_WR);
  ::close(conn);
}

CannedServer& server() {
  static CannedServer* s = [] {
    auto* srv = new CannedServer;
    srv->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(srv->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv->fd, 64) != 0 ||
        ::getsockname(srv->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    srv->port = ntohs(addr.sin_port);
    std::thread([srv] {
      for (;;) {
        const int conn = ::accept4(srv->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string answer;
        {
          std::lock_guard lock(srv->mutex);
          answer = srv->answer;
        }
        serve_one(*srv, conn, answer);
      }
    }).detach();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(srv->port);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::setenv(name, proxy.c_str(), 1);
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    return srv;
  }();
  return *s;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.starts_with(prefix); }

// The texts a request may end in whatever the console says. The secret the
// request carried never comes back in one, unless the console itself sent it
// back (in a body or a Location) or the node name spells it into the URL.
void check_error_text(const std::string& text, std::initializer_list<std::string_view> prefixes,
                      std::string_view secret, std::string_view answer, std::string_view node) {
  bool known = starts_with(text, "Failed to read JSON: ") || starts_with(text, "Operation timed out");
  for (std::string_view p : prefixes) known = known || starts_with(text, p);
  if (!known) std::fprintf(stderr, "unexpected error text: %s\n", text.c_str());
  FUZZ_CHECK(known);
  const bool echoed = answer.find(secret) != std::string_view::npos ||
                      velmora::percent_encode(node).find(secret) != std::string::npos;
  FUZZ_CHECK(echoed || text.find(secret) == std::string::npos);
  // The reader's fault never quotes the body, whatever it holds: a token cut
  // short would otherwise reach the page.
  if (starts_with(text, "Failed to read JSON: ")) FUZZ_CHECK(text.find(secret) == std::string::npos);
}

// A well-formed answer with this status and body, for the structured half of the inputs.
std::string answer_with(int code, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(code) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// What the body should give as the token member, when the status was a success.
std::optional<std::string> member_of(std::string_view body, const char* member) {
  const json root = json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto it = root.find(member);
  if (it == root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

constexpr int CODES[] = {200, 201, 202, 203, 400, 401, 403, 404, 409, 410, 418, 429, 500, 502, 503, 599};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CannedServer& srv = server();
  InputReader in(data, size);
  const uint8_t mode = in.byte();
  const int op = mode % 3;
  const bool structured = (mode & 0x80) != 0;
  const int code = CODES[in.byte() % std::size(CODES)];
  const std::string node(in.until('\n'));
  const std::string_view rest = in.rest;
  const std::string served = structured ? answer_with(code, rest) : std::string(rest);
  {
    std::lock_guard lock(srv.mutex);
    srv.answer = served;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port) + "/";

  if (op == 0) {
    auto token = velmora::do_login(base, "ada@example.org", PASSWORD, LIMIT);
    if (!token) {
      check_error_text(token.error(),
                       {"could not reach the console: ", "Incorrect email or password", "login failed (HTTP ",
                        "no access_token in response"},
                       PASSWORD, served, node);
    }
    FUZZ_CHECK(!srv.secret_elsewhere.exchange(false));
    if (!structured) return 0;
    if (code == 401) FUZZ_CHECK(!token && token.error() == "Incorrect email or password");
    else if (code >= 400) FUZZ_CHECK(!token && token.error() == "login failed (HTTP " + std::to_string(code) + ")");
    else if (auto expected = member_of(rest, "access_token")) FUZZ_CHECK(token && *token == *expected);
    else FUZZ_CHECK(!token);
  } else if (op == 1) {
    auto token = velmora::do_mint(base, BEARER, node, LIMIT);
    if (!token) {
      check_error_text(token.error(), {"could not create an enroll token: ", "no enrollment_token in response"}, BEARER,
                       served, node);
    }
    FUZZ_CHECK(!srv.secret_elsewhere.exchange(false));
    if (!structured) return 0;
    const std::string url =
        base.substr(0, base.size() - 1) + "/api/v2/agents/enroll-tokens?node_name=" + velmora::percent_encode(node);
    if (code >= 400)
      FUZZ_CHECK(!token &&
                 token.error() == "could not create an enroll token: " + url + ": status code " + std::to_string(code));
    else if (auto expected = member_of(rest, "enrollment_token")) FUZZ_CHECK(token && *token == *expected);
    else FUZZ_CHECK(!token);
  } else {
    auto removed = velmora::do_decommission(base, BEARER, node, LIMIT);
    if (!removed) {
      check_error_text(removed.error(), {"could not reach the console: ", "console removal failed (HTTP "}, BEARER,
                       served, node);
    }
    FUZZ_CHECK(!srv.secret_elsewhere.exchange(false));
    if (!structured) return 0;
    if (code >= 400 && code != 404) {
      FUZZ_CHECK(!removed && removed.error() == "console removal failed (HTTP " + std::to_string(code) + ")");
    } else {
      FUZZ_CHECK(removed.has_value());
    }
  }
  return 0;
}
