/*
 * Runs velmora-local-console as a child process, talks to it over HTTP or HTTPS, and makes
 * certificates by running openssl. The constructor learns the address from the child's first
 * output line, and sign_in and nodes each build a fresh client on that url. The token sign_in
 * returns is what nodes sends. Failures surface as exceptions, and the destructor stops and reaps
 * the child.
 */
#include "support/local_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "base/process.h"
#include "support/support.h"

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

// Relative file names in `args` resolve against `cwd`, which is how one openssl step finds the
// files of the step before. Output is discarded, so the error names only the subcommand, as in
// "openssl req failed in DIR"; `args` must not be empty.
void run_openssl(const std::vector<std::string>& args, const fs::path& cwd) {
  SpawnOptions opts;
  opts.argv = {"openssl"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd.string();
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  opts.stdout_fd = null_fd;
  opts.stderr_fd = null_fd;
  const bool ok = run_quietly_ok(opts);
  ::close(null_fd);
  if (!ok) throw std::runtime_error("openssl " + args.front() + " failed in " + cwd.string());
}

// On timeout, end of file or a read error this returns whatever has arrived, perhaps nothing, so
// the caller has to check the text. Bytes read after the newline are dropped.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    // A timed-out or interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return line;
    line.append(buf, static_cast<size_t>(n));
  }
}

// Verification stays on even when `ca` is empty; the client then relies on its default
// authorities.
httplib::Client client_for(const std::string& url, const fs::path& ca) {
  httplib::Client client(url);
  if (!ca.empty()) client.set_ca_cert_path(ca.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(std::chrono::seconds(20));
  client.set_read_timeout(std::chrono::seconds(20));
  return client;
}

}  // namespace

TestCerts make_test_certs(const fs::path& dir, const std::string& alt_names) {
  fs::create_directories(dir);
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  run_openssl(
      with(with({"req", "-x509"}, ec_key),
           {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=velmora test authority", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
      dir);
  run_openssl(with(with({"req"}, ec_key), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}),
              dir);
  // The request is given only a subject, so the names and permitted uses enter the certificate
  // here, at signing.
  write_file(dir / "server.ext", "subjectAltName=" + alt_names +
                                     "\nbasicConstraints=CA:FALSE\n"
                                     "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
               "server.pem", "-days", "2", "-extfile", "server.ext"},
              dir);
  return TestCerts{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

LocalConsole::LocalConsole(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  SpawnOptions opts;
  opts.argv = {VELMORA_LOCAL_CONSOLE};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_fd = out[1];
  // The parent's write end is closed right after this: while it stayed open, a child that died
  // early would not show as end of file, and the read would last its full 60 seconds.
  auto started = spawn_process(opts);
  ::close(out[1]);
  if (!started) {
    ::close(out[0]);
    throw std::runtime_error("velmora-local-console: " + started.error());
  }
  pid = *started;
  const std::string line = read_first_line(out[0], std::chrono::seconds(60));
  // Nothing else is printed, so the pipe is not needed any more.
  ::close(out[0]);
  static const std::regex LISTENING(R"(^listening on (https?://127\.0\.0\.1:([0-9]+))$)");
  std::smatch m;
  // A destructor does not run when its constructor throws, so the child is killed and reaped here.
  if (!std::regex_match(line, m, LISTENING)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("velmora-local-console did not start: \"" + line + "\"");
  }
  url = m[1];
  port = std::stoi(m[2]);
}

LocalConsole::~LocalConsole() {
  // kill() with 0 or -1 would signal a whole group of processes, not one child.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // waitpid gives 0 while the child still runs; its pid or -1 ends the loop.
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string LocalConsole::sign_in(const std::string& email, const std::string& password, const fs::path& ca) const {
  auto client = client_for(url, ca);
  const nlohmann::json body{{"email", email}, {"password", password}};
  auto res = client.Post("/api/v2/auth/login", body.dump(), "application/json");
  // `res` is empty when no HTTP response came at all; a refusal by the console shows in the status
  // instead.
  if (!res) throw std::runtime_error("sign-in at the local console failed: " + httplib::to_string(res.error()));
  if (res->status != 200) throw std::runtime_error("sign-in at the local console: HTTP " + std::to_string(res->status));
  return nlohmann::json::parse(res->body).at("access_token").get<std::string>();
}

nlohmann::json LocalConsole::nodes(const std::string& token, const fs::path& ca) const {
  auto client = client_for(url, ca);
  auto res = client.Get("/api/v2/nodes", {{"Authorization", "Bearer " + token}});
  if (!res) throw std::runtime_error("listing nodes failed: " + httplib::to_string(res.error()));
  if (res->status != 200) throw std::runtime_error("listing nodes: HTTP " + std::to_string(res->status));
  return nlohmann::json::parse(res->body).at("nodes");
}

}  // namespace velmora::test
