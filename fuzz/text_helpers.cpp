// The URL and text helpers: single quoting for the shell (bash itself reads
// the quoted text back), percent-encoding, trailing slashes, the installer's
// name, and the UTF-8 check and repair.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/process.h"
#include "base/text.h"
#include "console/api.h"
#include "device/runner.h"
#include "fuzz_support.h"

namespace {

using velmora::fuzz::InputReader;

// A bash that stays up for the whole run and answers, for each text sent, the
// words it parsed: one exec for the run instead of one per input. Functions
// named curl and bash stand in for the programs, so the install run's shell
// text itself can be executed and tell which arguments curl would get. No
// PATH: a quoting fault must not be able to run anything.
struct Bash {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};

Bash start_bash(const char* locale) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  velmora::SpawnOptions options;
  options.argv = {"/bin/bash", "--norc", "--noprofile"};
  options.cwd = "/";
  options.env = {{"LC_ALL", locale}, {"PATH", "/nonexistent"}, {"HOME", "/nonexistent"}};
  options.stdin_fd = in[0];
  options.stdout_fd = out[1];
  auto pid = velmora::spawn_process(options);
  if (!pid) {
    std::fprintf(stderr, "cannot start bash: %s\n", pid.error().c_str());
    std::abort();
  }
  ::close(in[0]);
  ::close(out[1]);
  Bash bash{*pid, in[1], out[0]};
  const std::string preamble =
      "exec 3>&1 >/dev/null 2>&1\n"
      "curl() { printf 'C%s\\0' \"$#\" >&3; printf '%s\\0' \"$@\" >&3; }\n"
      "bash() { :; }\n";
  if (::write(bash.to, preamble.data(), preamble.size()) != static_cast<ssize_t>(preamble.size())) std::abort();
  return bash;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "bash went away while reading the quoted text\n");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

// The next NUL-terminated field bash printed; aborts when bash ends or stalls
// (an unbalanced quote leaves it waiting for more input).
std::string next_field(const Bash& bash, std::string& buffer) {
  for (;;) {
    if (size_t nul = buffer.find('\0'); nul != std::string::npos) {
      std::string field = buffer.substr(0, nul);
      buffer.erase(0, nul + 1);
      return field;
    }
    // libFuzzer's once-a-second alarm interrupts the wait: wait again.
    pollfd p{bash.from, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      std::fprintf(stderr, "bash gave no answer: the quoted text left it waiting for more input\n");
      std::abort();
    }
    char chunk[4096];
    ssize_t n = ::read(bash.from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "bash ended: the quoted text broke its syntax\n");
      std::abort();
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> words(const Bash& bash, std::string& buffer, char tag) {
  const std::string head = next_field(bash, buffer);
  FUZZ_CHECK(!head.empty() && head[0] == tag);
  const int count = std::atoi(head.c_str() + 1);
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) out.push_back(next_field(bash, buffer));
  return out;
}

// What bash makes of the quoted text as a word of `set --`.
void check_word(const Bash& bash, const std::string& text) {
  const std::string command = "set -- " + velmora::single_quoted(text) +
                              "; printf 'S%s\\0' \"$#\" >&3; printf '%s\\0' \"$@\" >&3; printf 'E\\0' >&3\n";
  write_all(bash.to, command);
  std::string buffer;
  const auto set_words = words(bash, buffer, 'S');
  FUZZ_CHECK(set_words.size() == 1);
  FUZZ_CHECK(set_words[0] == text);
  FUZZ_CHECK(next_field(bash, buffer) == "E");
  FUZZ_CHECK(buffer.empty());
}

// Whether curl takes the URL for https, as the run decides its redirect rule.
bool https_scheme(std::string_view url) {
  if (url.size() < 6) return false;
  std::string head(url.substr(0, 6));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https:";
}

// The arguments curl must get: the fixed options, the authorities given,
// and the URL after "--", each exactly as given.
std::vector<std::string> expected_curl_args(const std::string& url, const velmora::TrustedAuthorities& trust) {
  std::vector<std::string> args = {"-q",
                                   "-fsSL",
                                   "--connect-timeout",
                                   "30",
                                   "--speed-limit",
                                   "1",
                                   "--speed-time",
                                   "60",
                                   "--proto",
                                   "=http,https",
                                   "--proto-redir",
                                   https_scheme(url) ? "=https" : "=http,https"};
  if (!trust.file.empty()) args.insert(args.end(), {"--cacert", trust.file});
  if (!trust.dir.empty()) args.insert(args.end(), {"--capath", trust.dir});
  args.insert(args.end(), {"--", url});
  return args;
}

// The install run's shell text executed whole. A pipeline costs bash two
// forks, so this runs for every start on a text with every kind of
// character, and then for one input in 32.
void check_fetch_text(const Bash& bash, const std::string& url, const velmora::TrustedAuthorities& trust) {
  write_all(bash.to, velmora::fetch_and_run_text(url, trust) + "\nprintf 'E\\0' >&3\n");
  std::string buffer;
  FUZZ_CHECK(words(bash, buffer, 'C') == expected_curl_args(url, trust));
  FUZZ_CHECK(next_field(bash, buffer) == "E");
  FUZZ_CHECK(buffer.empty());
}

// Every input: each inserted value stands in the shell text as its quoted
// word, so the word check covers it.
void check_fetch_layout(const std::string& url, const velmora::TrustedAuthorities& trust) {
  const std::string text = velmora::fetch_and_run_text(url, trust);
  FUZZ_CHECK(text.find(" -- " + velmora::single_quoted(url) + " 2>&4 4>&-) ") != std::string::npos);
  if (!trust.file.empty())
    FUZZ_CHECK(text.find(" --cacert " + velmora::single_quoted(trust.file) + " ") != std::string::npos);
  if (!trust.dir.empty())
    FUZZ_CHECK(text.find(" --capath " + velmora::single_quoted(trust.dir) + " ") != std::string::npos);
}

Bash start_checked_bash(const char* locale) {
  Bash bash = start_bash(locale);
  const std::string odd = "x y'z\"$(a)`b`\\\n\t;|&<>*?[]{}~#!%\xC3\xBC\xFF\x80'-- -";
  check_fetch_text(bash, "http://h/" + odd, {});
  check_fetch_text(bash, "HTTPS://h/" + odd, {"/ca dir/" + odd, "-" + odd});
  return bash;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lowercase digits are not what the encoder writes
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void check_percent_encoding(std::string_view text) {
  const std::string encoded = velmora::percent_encode(text);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c != '%') {
      FUZZ_CHECK(unreserved(c));
      decoded += encoded[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < encoded.size());
    const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    FUZZ_CHECK(!unreserved(byte));  // kept characters are never encoded
    decoded += static_cast<char>(byte);
    i += 2;
  }
  FUZZ_CHECK(decoded == text);
}

void check_trailing_slashes(std::string_view text) {
  const std::string trimmed = velmora::trim_trailing_slashes(text);
  FUZZ_CHECK(text.starts_with(trimmed));
  FUZZ_CHECK(!trimmed.ends_with('/'));
  FUZZ_CHECK(text.substr(trimmed.size()).find_first_not_of('/') == std::string_view::npos);
}

void check_installer_name(std::string_view text) {
  const std::string name = velmora::without_double_quotes(text);
  std::string expected;
  for (char c : text) {
    if (c != '"') expected += c;
  }
  FUZZ_CHECK(name == expected);
}

void check_utf8(std::string_view text) {
  FUZZ_CHECK(velmora::is_utf8(text) == velmora::fuzz::model_is_utf8(text));
  const std::string repaired = velmora::lossy_utf8(text);
  FUZZ_CHECK(velmora::fuzz::model_is_utf8(repaired));
  FUZZ_CHECK(velmora::fuzz::is_repair_of(text, repaired));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both locales a desktop may run the install shell under: bytewise, and
  // UTF-8, where bash reads multibyte characters (and broken ones) as it parses.
  static const Bash C_BASH = start_checked_bash("C");
  static const Bash UTF8_BASH = start_checked_bash("C.UTF-8");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check_percent_encoding(text);
  check_trailing_slashes(text);
  check_installer_name(text);
  check_utf8(text);
  // A shell word cannot hold NUL, and no argument vector can carry one.
  if (text.find('\0') == std::string_view::npos) {
    const std::string word(text);
    check_word(C_BASH, word);
    check_word(UTF8_BASH, word);
    const velmora::TrustedAuthorities trust{word, std::string(word.rbegin(), word.rend())};
    check_fetch_layout(word, trust);
    if (word.size() % 32 == 0) check_fetch_text(UTF8_BASH, word, trust);
  }
  return 0;
}
