// velmora-local-console: a small console of our own, listening on 127.0.0.1,
// for tests and for trying the application on one machine. It knows the
// accounts it is given, issues bearer tokens, mints single-use enrollment
// tokens per node name, keeps the nodes that enroll in memory, removes them,
// and serves the agent's install and uninstall scripts.
//
//   velmora-local-console [--port N] [--account EMAIL:PASSWORD]...
//                         [--accounts-file FILE] [--cert FILE --key FILE]
//                         [--install-script FILE] [--uninstall-script FILE]
//
// The first line on standard output is "listening on http://127.0.0.1:PORT"
// (https with a certificate); it then serves until TERM or INT and exits 0.

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "scripts.h"

namespace {

using json = nlohmann::json;
using velmora::local_console::CONSOLE_URL_MARK;

// Command-line settings as parse_options leaves them. A port of 0 asks main for any free port, and
// an empty path means the option was not given. An email given twice keeps the last password.
struct Options {
  int port = 0;
  std::map<std::string, std::string> accounts;  // email → password
  std::string cert;
  std::string key;
  std::string install_script;  // file to serve instead of the built-in one
  std::string uninstall_script;
};

// A spent token stays in the map with `used` set, so a second enrollment gets 409 while a token
// that was not minted gets 401.
struct EnrollToken {
  std::string node_name;
  std::string account;
  bool used = false;
};

// `account` is copied from the enrollment token. Listing and removal compare it with the caller's
// account, so one account does not see or remove another's nodes.
struct Node {
  std::string id;
  std::string name;
  std::string account;
};

// Everything the console knows; handlers run on the server's worker threads.
struct State {
  // Held by the handlers that use the accounts, tokens or nodes. The two scripts are read without
  // it: main fills them before the server listens and nothing changes them later.
  std::mutex mutex;
  std::map<std::string, std::string> accounts;       // email → password
  // Nothing takes entries out, so each token stays valid until the process ends, and a further
  // login adds one beside the earlier ones.
  std::map<std::string, std::string> access_tokens;  // token → email
  std::map<std::string, EnrollToken> enroll_tokens;  // token → what it was minted for
  std::vector<Node> nodes;                           // in enrollment order
  std::string install_sh;
  std::string uninstall_sh;
};

// Also called from main for an unreadable script or an unusable certificate. As it does not
// return, callers go on to use a value they have just checked without another branch.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "velmora-local-console: %s\n"
               "usage: velmora-local-console [--port N] [--account EMAIL:PASSWORD]... [--accounts-file FILE]\n"
               "                             [--cert FILE --key FILE] [--install-script FILE] "
               "[--uninstall-script FILE]\n",
               problem.c_str());
  std::exit(2);
}

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "email:password"; the password may itself hold colons.
bool add_account(Options& options, std::string_view entry) {
  // The first colon splits the entry: "a@b:x:y" gives email "a@b" and password "x:y". An empty
  // email is refused, an empty password is accepted.
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  options.accounts[std::string(entry.substr(0, colon))] = std::string(entry.substr(colon + 1));
  return true;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves `i` on to the value, so the loop's own ++i then steps past it. The next argument is
    // taken whatever it looks like, even when it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      const std::string text = value();
      int port = -1;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only
      // the `end` check refuses it. A number too large for int is caught by `ec`, and "-1" by the
      // range.
      if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        usage("--port needs a number from 0 to 65535");
      }
      options.port = port;
    } else if (arg == "--account") {
      if (!add_account(options, value())) usage("--account needs EMAIL:PASSWORD");
    } else if (arg == "--accounts-file") {
      const std::string path = value();
      auto text = read_whole(path);
      if (!text) usage("cannot read " + path);
      std::istringstream lines(*text);
      std::string line;
      while (std::getline(lines, line)) {
        // getline leaves the carriage return of a CRLF file on the line, where it would become
        // part of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a '#' in the first column makes a comment; later ones belong to the entry. Spaces
        // are not trimmed, so they count as part of the email or password.
        if (line.empty() || line.front() == '#') continue;
        if (!add_account(options, line)) usage(path + ": each line needs EMAIL:PASSWORD");
      }
    } else if (arg == "--cert") {
      options.cert = value();
    } else if (arg == "--key") {
      options.key = value();
    } else if (arg == "--install-script") {
      options.install_script = value();
    } else if (arg == "--uninstall-script") {
      options.uninstall_script = value();
    } else {
      usage("unknown argument " + std::string(arg));
    }
  }
  if (options.cert.empty() != options.key.empty()) usage("--cert and --key go together");
  return options;
}

// The prefix followed by 32 hex digits, two for each of 16 random bytes.
std::string random_token(std::string_view prefix) {
  unsigned char bytes[16];
  // Ends the process when the generator fails: going on would build a token from uninitialized
  // bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("velmora-local-console: no random bytes\n", stderr);
    std::abort();
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(prefix);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af".
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads a.size() bytes from both
// strings, so the sizes must be found equal first.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // dump() throws when a string is not valid UTF-8; in a guarded handler that ends as a 500, which
  // replaces the status set above.
  res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view why) { reply(res, status, {{"error", why}}); }

// A handler that never lets anything escape into the server.
httplib::Server::Handler guarded(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  // The handler is moved into the returned function, which owns it from then on.
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception&) {
      // By now unwinding has released any lock the handler held. What it had already changed in
      // the state stays changed.
      refuse(res, 500, "internal error");
    }
  };
}

// The JSON object of the request body, or nullopt after a 400.
std::optional<json> json_body(const httplib::Request& req, httplib::Response& res) {
  // The `false` turns exceptions off: bad JSON comes back as a discarded value, so it is answered
  // with 400 and not with guarded's 500.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refuse(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// A missing member and one of another type both give nullopt; callers answer 400 for either.
std::optional<std::string> string_member(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The account behind the request's bearer token; answers 401 when there is none.
// Call with the state's lock held.
std::optional<std::string> bearer_account(State& state, const httplib::Request& req, httplib::Response& res) {
  // A missing header reads as an empty string and falls through to the 401. The scheme is matched
  // by exact case: "Bearer vat_1" looks up "vat_1", while "bearer vat_1" is refused.
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view BEARER = "Bearer ";
  if (header.starts_with(BEARER)) {
    auto it = state.access_tokens.find(header.substr(BEARER.size()));
    if (it != state.access_tokens.end()) return it->second;
  }
  res.set_header("WWW-Authenticate", "Bearer");
  refuse(res, 401, "a valid bearer token is required");
  return std::nullopt;
}

// The base URL the client reached us by, for the scripts to call back. The
// Host header is the client's word, so only a plain host[:port] is accepted.
std::optional<std::string> own_base_url(const httplib::Request& req, bool https, int port) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  // A bracketed IPv6 address, or a name or IPv4 address, then an optional port of up to five
  // digits. "localhost:8080" and "[::1]:80" pass; "a/b" and anything with quotes, spaces or '$' do
  // not, which matters because the text is put into a shell script. Static, so it is compiled
  // once.
  static const std::regex PLAIN_HOST(R"(^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+)(:[0-9]{1,5})?$)");
  if (!std::regex_match(host, PLAIN_HOST)) return std::nullopt;
  return std::string(https ? "https://" : "http://") + host;
}

// Replaces each mark in its own copy of the script. The search resumes after the inserted URL, so
// inserted text is not scanned again and the loop ends even if the URL held the mark.
std::string with_base_url(std::string script, const std::string& base) {
  for (auto at = script.find(CONSOLE_URL_MARK); at != std::string::npos;
       at = script.find(CONSOLE_URL_MARK, at + base.size())) {
    script.replace(at, CONSOLE_URL_MARK.size(), base);
  }
  return script;
}

// The handlers keep references to `state` and `port`, so both must outlive the serving. `port` is
// a reference because main adds the routes before binding: with --port 0 the real number is known
// only afterwards, and a copy would stay 0.
void add_routes(httplib::Server& server, State& state, bool https, const int& port) {
  server.Post("/api/v2/auth/login", guarded([&state](const httplib::Request& req, httplib::Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                auto email = string_member(*body, "email");
                auto password = string_member(*body, "password");
                if (!email || !password) return refuse(res, 400, "email and password must be strings");
                std::lock_guard lock(state.mutex);
                auto account = state.accounts.find(*email);
                // An unknown email and a wrong password get the same answer, so it does not tell
                // which accounts exist.
                if (account == state.accounts.end() || !same_secret(account->second, *password)) {
                  return refuse(res, 401, "wrong email or password");
                }
                std::string token = random_token("vat_");
                state.access_tokens[token] = *email;
                reply(res, 200, {{"access_token", token}, {"token_type", "bearer"}});
              }));

  // The request has no body; with a content reader the server does not insist
  // on a Content-Length, which some clients leave out of an empty POST.
  server.Post(
      "/api/v2/agents/enroll-tokens",
      [mint = guarded([&state](const httplib::Request& req, httplib::Response& res) {
         // Taken before bearer_account, which needs the lock held, and kept until the token is
         // stored.
         std::lock_guard lock(state.mutex);
         auto account = bearer_account(state, req, res);
         if (!account) return;
         // Checked after the bearer token, so a caller with neither gets 401. Only presence is
         // tested: "node_name=" gives an empty name, and minting twice for one name gives two
         // separate tokens.
         if (!req.has_param("node_name")) return refuse(res, 400, "node_name is required");
         std::string token = random_token("vet_");
         state.enroll_tokens[token] = EnrollToken{req.get_param_value("node_name"), *account, false};
         reply(res, 200, {{"enrollment_token", token}});
       })](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) { mint(req, res); });

  // Needs no bearer token: the enrollment token alone decides the node's name and account.
  server.Post("/api/v2/agents/enroll", guarded([&state](const httplib::Request& req, httplib::Response& res) {
                auto body = json_body(req, res);
                if (!body) return;
                auto token = string_member(*body, "enrollment_token");
                if (!token) return refuse(res, 400, "enrollment_token must be a string");
                // Held from the lookup until `used` is set and the node is stored. Of two requests
                // racing with one token, one gets 201 and the other 409.
                std::lock_guard lock(state.mutex);
                auto it = state.enroll_tokens.find(*token);
                if (it == state.enroll_tokens.end()) return refuse(res, 401, "unknown enrollment token");
                if (it->second.used) return refuse(res, 409, "enrollment token already used");
                it->second.used = true;
                // 21 characters are the five of "node-" and the first 16 of the 32 hex digits.
                Node node{random_token("node-").substr(0, 21), it->second.node_name, it->second.account};
                state.nodes.push_back(node);
                reply(res, 201, {{"node_id", node.id}, {"name", node.name}});
              }));

  server.Get("/api/v2/nodes", guarded([&state](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(state.mutex);
               auto account = bearer_account(state, req, res);
               if (!account) return;
               // Made an array explicitly: a default json value is null, and an account without
               // nodes would get null in place of [].
               json nodes = json::array();
               for (const Node& node : state.nodes) {
                 if (node.account == *account) nodes.push_back({{"node_id", node.id}, {"name", node.name}});
               }
               reply(res, 200, {{"nodes", nodes}});
             }));

  server.Delete(R"(/api/v2/nodes/(.*))", guarded([&state](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(state.mutex);
                  auto account = bearer_account(state, req, res);
                  if (!account) return;
                  // Both must be exactly "true"; an absent parameter reads as an empty string and
                  // is refused.
                  if (req.get_param_value("acknowledge") != "true" || req.get_param_value("migrate") != "true") {
                    return refuse(res, 400, "removal needs acknowledge=true and migrate=true");
                  }
                  const std::string id = req.matches[1];
                  for (auto it = state.nodes.begin(); it != state.nodes.end(); ++it) {
                    // Another account's node is passed over and ends in the same 404 as an unknown
                    // id.
                    if (it->id == id && it->account == *account) {
                      // erase invalidates `it`, so the handler returns at once and does not
                      // continue the loop.
                      state.nodes.erase(it);
                      return reply(res, 200, {{"removed", id}});
                    }
                  }
                  refuse(res, 404, "no such node");
                }));

  // The pointer to member picks which script a route serves, and the text is looked up at each
  // request. These routes ask for no bearer token.
  auto serve_script = [&state, https, &port](const std::string State::*script) {
    return guarded([&state, script, https, &port](const httplib::Request& req, httplib::Response& res) {
      auto base = own_base_url(req, https, port);
      if (!base) return refuse(res, 400, "bad Host header");
      res.status = 200;
      res.set_content(with_base_url(state.*script, *base), "text/x-shellscript");
    });
  };
  server.Get("/downloads/install.sh", serve_script(&State::install_sh));
  server.Get("/downloads/uninstall.sh", serve_script(&State::uninstall_sh));
}

}  // namespace

// The order matters: scripts are loaded before serving starts, routes are added before the port is
// bound, and the listening line is printed only once binding has succeeded. Bad options or files
// exit with 2, a failure to bind or serve returns 1.
int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  State state;
  state.accounts = options.accounts;
  state.install_sh = std::string(velmora::local_console::INSTALL_SH);
  state.uninstall_sh = std::string(velmora::local_console::UNINSTALL_SH);
  for (auto [path, script] : {std::pair{&options.install_script, &state.install_sh},
                              std::pair{&options.uninstall_script, &state.uninstall_sh}}) {
    // No file given: the built-in script set above stays. A given file is read once, here, so
    // later edits to it are not served.
    if (path->empty()) continue;
    auto text = read_whole(*path);
    if (!text) usage("cannot read " + *path);
    *script = *text;
  }

  const bool https = !options.cert.empty();
  std::unique_ptr<httplib::Server> server;
  if (https) {
    auto ssl = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!ssl->is_valid()) usage("cannot use the certificate " + options.cert + " with the key " + options.key);
    // Held as the base class, so everything below is the same for http and https.
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // Applies to request bodies; the library refuses a longer one.
  server->set_payload_max_length(64 * 1024);
  // Without it, TLS handshakes wait on delayed acknowledgements: about 40 ms a request.
  server->set_tcp_nodelay(true);

  int port = options.port;
  add_routes(*server, state, https, port);

  // Nothing to flush or save: the console's state lives only as long as it does.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, [](int) { ::_exit(0); });
  ::signal(SIGINT, [](int) { ::_exit(0); });

  if (port == 0) {
    // The system picks a free port. Storing it in `port` also gives it to the script routes, which
    // hold a reference to this variable.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fputs("velmora-local-console: cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "velmora-local-console: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on %s://127.0.0.1:%d\n", https ? "https" : "http", port);
  // Output to a pipe is buffered in full, so without the flush a program waiting for this line to
  // learn the port would not get it.
  std::fflush(stdout);

  // Blocks while serving. TERM and INT end the process inside their handlers, so they do not
  // return through here.
  if (!server->listen_after_bind()) {
    std::fputs("velmora-local-console: the server stopped unexpectedly\n", stderr);
    return 1;
  }
  return 0;
}
