// The install and uninstall runs: curl | bash with live output, line by line.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/os.h"
#include "base/process.h"
#include "base/secret.h"
#include "console/api.h"
#include "device/device.h"
#include "device/runner.h"

namespace velmora {

namespace {

constexpr std::string_view INSTALL_EVENT = "install_log";
constexpr std::string_view UNINSTALL_EVENT = "remove_log";

// One pass, left to right, matches not overlapping; no copy without a match.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  size_t at = text.find(what);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from).append(with);
    from = at + what.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// Whether the URL's scheme is https, in any case, as curl reads it.
bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https:";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// HOME for shortening paths in install lines; unset or not UTF-8 counts as empty.
std::string home_for_masking() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_utf8(home)) return {};
  return home;
}

// Streams the child's lines onto the event, then reaps it and reads the verdict.
Status finish_run(const AppHandle& app, const OutputChild& child, std::string_view event,
                  std::string_view exit_text, const std::function<std::string(std::string&&)>& shown) {
  stream_lines(child.output_fd, [&](std::string&& line) { (void)emit(app, event, shown(std::move(line))); });
  ::close(child.output_fd);
  auto status = wait_process(child.pid);
  if (!status) return fail(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return fail(std::string(exit_text));
}

}  // namespace

Result<OutputChild> start_on_pipe(const std::vector<std::string>& argv, const EnvAdditions& env) {
  int out[2];
  if (Status piped = open_pipe(out); !piped) return fail(piped.error());
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return fail(os_error_text(err));
  }
  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.stdout_fd = out[1];
  options.stderr_fd = null_fd;
  auto pid = spawn_process(options);
  ::close(out[1]);
  ::close(null_fd);
  if (!pid) {
    ::close(out[0]);
    return fail(pid.error());
  }
  return OutputChild{*pid, out[0]};
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

TrustedAuthorities trusted_authorities() {
  TrustedAuthorities trust;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) trust.file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) trust.dir = dir;
  return trust;
}

std::string fetch_and_run_text(std::string_view url, const TrustedAuthorities& trust) {
  // -q must come first: it keeps curl from reading ~/.curlrc.
  std::string curl = "curl -q -fsSL --proto =http,https --proto-redir ";
  curl += is_https(url) ? "=https" : "=http,https";
  if (!trust.file.empty()) curl += " --cacert " + single_quoted(trust.file);
  if (!trust.dir.empty()) curl += " --capath " + single_quoted(trust.dir);
  curl += " -- " + single_quoted(url);
  return "{ set -o pipefail; " + curl + " | { bash; s=$?; cat >/dev/null; exit $s; }; } 2>&1";
}

std::vector<std::pair<std::string, std::string>> trust_environment(const TrustedAuthorities& trust) {
  if (trust.file.empty()) return {};
  return {{"CURL_CA_BUNDLE", trust.file}};
}

std::string without_double_quotes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '"') out += c;
  }
  return out;
}

std::string mask_line(std::string line, std::string_view token, std::string_view home) {
  if (!token.empty()) replace_all(line, token, "‹token›");
  if (home.size() > 1) replace_all(line, home, "~");
  return line;
}

namespace {

void hand_over(std::string&& line, const LineSink& on_line) {
  if (line.ends_with('\r')) line.pop_back();
  repair_utf8(line);
  on_line(std::move(line));
}

}  // namespace

void split_lines(LineSplitter& splitter, std::string_view chunk, const LineSink& on_line) {
  for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
    if (splitter.partial.empty()) {
      hand_over(std::string(chunk.substr(0, lf)), on_line);
    } else {
      splitter.partial.append(chunk.substr(0, lf));
      hand_over(std::exchange(splitter.partial, {}), on_line);
    }
    chunk.remove_prefix(lf + 1);
  }
  splitter.partial.append(chunk);
}

void end_lines(LineSplitter& splitter, const LineSink& on_line) {
  if (splitter.partial.empty()) return;
  // The last line keeps a final CR: no LF followed it.
  std::string line = std::exchange(splitter.partial, {});
  repair_utf8(line);
  on_line(std::move(line));
}

void stream_lines(int fd, const LineSink& on_line) {
  LineSplitter splitter;
  char buffer[LINE_BUFFER_SIZE];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      split_lines(splitter, std::string_view(buffer, static_cast<size_t>(n)), on_line);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO is how a pseudo-terminal's master says that the output has ended;
    // any other failure leaves the unfinished line unread.
    if (n == 0 || errno == EIO) end_lines(splitter, on_line);
    return;
  }
}

std::vector<std::string> script_install_argv(std::string_view shell_text) {
  return {"script", "-q", "/dev/null", "bash", "-lc", std::string(shell_text)};
}

Status run_install(const AppHandle& app, std::string_view base, std::string_view enroll_token,
                   std::string_view name) {
  (void)emit(app, INSTALL_EVENT, "› preparing install…");
  const TrustedAuthorities trust = trusted_authorities();
  const std::string text = fetch_and_run_text(trim_trailing_slashes(base) + "/downloads/install.sh", trust);
  // The token and the name reach the installer only through its environment,
  // never through the shell text or any argument vector.
  EnvAdditions env = {
      {"PYTHONUNBUFFERED", "1"},
      {"NVK_NODE_NAME", without_double_quotes(name)},
      {"NVK_TOKEN", std::string(enroll_token)},
  };
  for (auto& entry : trust_environment(trust)) env.push_back(std::move(entry));
  auto child = start_on_terminal(text, env);
  for (auto& [key, value] : env) wipe(value);  // the token's copy here is done with
  if (!child) return fail("could not launch the installer: " + child.error());
  const std::string home = home_for_masking();
  return finish_run(app, *child, INSTALL_EVENT, "the installer exited with an error — see the log above",
                    [&](std::string&& line) { return mask_line(std::move(line), enroll_token, home); });
}

Status run_uninstall(const AppHandle& app, std::string_view base) {
  (void)emit(app, UNINSTALL_EVENT, "› stopping and removing the agent…");
  const TrustedAuthorities trust = trusted_authorities();
  const std::string text = fetch_and_run_text(trim_trailing_slashes(base) + "/downloads/uninstall.sh", trust);
  auto child = start_on_pipe({"bash", "-lc", text}, trust_environment(trust));
  if (!child) return fail("could not launch the uninstaller: " + child.error());
  return finish_run(app, *child, UNINSTALL_EVENT, "the uninstaller exited with an error — see the log above",
                    [](std::string&& line) { return std::move(line); });
}

}  // namespace velmora
