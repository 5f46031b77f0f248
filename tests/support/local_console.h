#pragma once
// Test support for everything that talks to a console: velmora-local-console
// as a child process, and certificates made at test time for its https mode.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::test {

// A certificate authority and a server certificate it signed, written into
// `dir` by the openssl utility. The server certificate is valid for the names
// in `alt_names` (openssl's subjectAltName syntax).
struct TestCerts {
  std::filesystem::path ca;    // the authority's certificate (PEM): what SSL_CERT_FILE names
  std::filesystem::path cert;  // the server's certificate (PEM)
  std::filesystem::path key;   // the server's private key (PEM, unencrypted)
};
TestCerts make_test_certs(const std::filesystem::path& dir,
                          const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");

// velmora-local-console started with `args` (for example {"--account",
// "ada@example.org:secret"}), ready once its first line has been read, stopped
// with TERM on destruction. Throws when it cannot start.
struct LocalConsole {
  explicit LocalConsole(const std::vector<std::string>& args = {});
  ~LocalConsole();
  LocalConsole(const LocalConsole&) = delete;
  LocalConsole& operator=(const LocalConsole&) = delete;

  // Signs in and returns the access token; throws on any failure. `ca` is the
  // authority to trust when the console serves https.
  std::string sign_in(const std::string& email, const std::string& password,
                      const std::filesystem::path& ca = {}) const;
  // The nodes the account behind `token` holds: [{"node_id":…,"name":…}, …].
  nlohmann::json nodes(const std::string& token, const std::filesystem::path& ca = {}) const;

  pid_t pid = -1;
  int port = 0;
  std::string url;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash
};

}  // namespace velmora::test
