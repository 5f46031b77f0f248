// The install and uninstall runs: curl | bash with live output, line by line.

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/process.h"
#include "base/secret.h"
#include "base/text.h"
#include "device/device.h"
#include "device/runner.h"

namespace velmora {

namespace {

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
  // The text as it was holds what is being masked: it goes wiped.
  wipe(text);
  text = std::move(out);
}

// Whether the URL's scheme is https, in any case, as curl reads it.
bool is_https(std::string_view url) { return ascii_lowercase(url.substr(0, 6)) == "https:"; }

// HOME for shortening paths in install lines; unset or not UTF-8 counts as empty.
std::string home_for_masking() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_utf8(home)) return {};
  return home;
}

// A script run with its output, line by line, to on_line, each line shown as
// shown_line makes it with this token and home. `what` names the script in the
// texts of failures.
Status run_script(SpawnOptions options, Output output, std::string_view what, std::string_view token,
                  std::string_view home, const LineSink& on_line) {
  const KeptLineSink shown = [&](std::string&& line, uint64_t dropped) {
    on_line(shown_line(std::move(line), dropped, token, home));
  };
  auto status = run_streaming(std::move(options), output, kept_line_bytes(token.size()), shown);
  if (!status) return fail("could not launch the " + std::string(what) + ": " + status.error());
  if (*status == 0) return {};
  return fail("the " + std::string(what) + " exited with an error — see the log above");
}

}  // namespace

std::string fetch_and_run_text(std::string_view url, const TrustedAuthorities& trust, const FetchLimits& limits) {
  // -q must come first: it keeps curl from reading ~/.curlrc.
  std::string curl = "curl -q -fsSL --connect-timeout " + std::to_string(limits.connect_seconds) +
                     " --speed-limit 1 --speed-time " + std::to_string(limits.silent_seconds) +
                     " --proto =http,https --proto-redir ";
  curl += is_https(url) ? "=https" : "=http,https";
  if (!trust.file.empty()) curl += " --cacert " + single_quoted(trust.file);
  if (!trust.dir.empty()) curl += " --capath " + single_quoted(trust.dir);
  curl += " -- " + single_quoted(url);
  // The whole script is read into the shell's memory before it runs: curl
  // never waits on a script that is busy, so its limits measure the network
  // alone, and nothing of a download cut short runs. (Bash drops NUL bytes
  // there as it does when it reads a script; the final LFs it drops only
  // ended lines.) curl itself would trust what an inherited CURL_CA_BUNDLE
  // names, where the application's requests trust the system's authorities
  // or the two above: these leave curl's environment alone, the script's
  // keeps them. Only curl's errors (through descriptor 4, a copy of the
  // output) and the script's output reach the output; the shells' own
  // notices, such as the job report of a member killed by a signal, go to
  // their standard error, which the run discards. Once the script's bash has
  // ended, the rest of the script is read and dropped, so that the shell
  // feeding it never fails on a closed pipe.
  return "set -o pipefail; { script=$(unset CURL_CA_BUNDLE SSL_CERT_FILE SSL_CERT_DIR; " + curl +
         " 2>&4 4>&-) || exit; printf '%s\\n' \"$script\" | { bash 2>&1; s=$?; cat >/dev/null; exit $s; } 4>&-; } 4>&1";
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

std::string shown_line(std::string line, uint64_t dropped, std::string_view token, std::string_view home) {
  if (line.size() <= MAX_LINE_BYTES && dropped == 0) return mask_line(std::move(line), token, home);
  size_t cut = std::min(line.size(), MAX_LINE_BYTES);
  while (cut > 0 && cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  // The token is found as mask_line finds it, left to right without overlaps;
  // one that begins before the cut ends before it or moves the cut past it.
  if (!token.empty()) {
    for (size_t at = line.find(token); at != std::string::npos && at < cut; at = line.find(token, at + token.size())) {
      if (at + token.size() > cut) {
        cut = at + token.size();
        break;
      }
    }
  }
  const uint64_t cut_bytes = dropped + (line.size() - cut);
  // What is cut off is never masked: it goes wiped, not left past the end.
  wipe_bytes(line.data() + cut, line.size() - cut);
  line.resize(cut);
  line = mask_line(std::move(line), token, home);
  if (cut_bytes == 0) return line;  // the token at the end held the cut back
  line += "…‹" + std::to_string(cut_bytes) + (cut_bytes == 1 ? " byte cut›" : " bytes cut›");
  return line;
}

Status run_install(std::string_view base, std::string_view enroll_token, std::string_view name, const LineSink& on_line,
                   const FetchLimits& limits) {
  on_line("› preparing install…");
  const TrustedAuthorities trust = trusted_authorities();
  SpawnOptions install;
  install.argv = {"bash", "-lc",
                  fetch_and_run_text(trim_trailing_slashes(base) + "/downloads/install.sh", trust, limits)};
  // The token and the name reach the installer only through its environment,
  // never through the shell text or any argument vector.
  // Built in place and never moved, not from a list: a list's elements are
  // copied, and that copy of the token would be freed without being wiped.
  install.env.reserve(4);  // with CURL_CA_BUNDLE
  install.env.emplace_back("PYTHONUNBUFFERED", "1");
  install.env.emplace_back("NVK_NODE_NAME", without_double_quotes(name));
  install.env.emplace_back("NVK_TOKEN", enroll_token);
  for (auto& entry : trust_environment(trust)) install.env.push_back(std::move(entry));
  const std::string home = home_for_masking();
  return run_script(std::move(install), Output::terminal, "installer", enroll_token, home, on_line);
}

Status run_uninstall(std::string_view base, const LineSink& on_line, const FetchLimits& limits) {
  on_line("› stopping and removing the agent…");
  const TrustedAuthorities trust = trusted_authorities();
  SpawnOptions uninstall;
  uninstall.argv = {"bash", "-lc",
                    fetch_and_run_text(trim_trailing_slashes(base) + "/downloads/uninstall.sh", trust, limits)};
  uninstall.env = trust_environment(trust);
  // Uninstall lines are shown as read: no token, no home shortened.
  return run_script(std::move(uninstall), Output::pipe, "uninstaller", {}, {}, on_line);
}

}  // namespace velmora
