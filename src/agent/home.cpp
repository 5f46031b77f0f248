// The agent home's files as the application reads them: where the home is,
// config.yaml (its text; the YAML is read in config_yaml.cpp), and the
// pid-file format.

#include <sys/stat.h>

#include <string>

#include "agent/agent.h"
#include "agent/config_yaml.h"
#include "base/os.h"
#include "base/text.h"

namespace velmora {

namespace {

// Unicode White_Space, which a pid file may carry around its number.
size_t space_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    unsigned char d = byte(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white space ending at s[end - 1], or 0.
size_t space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  size_t begin = 0;
  while (size_t n = space_at(s, begin)) begin += n;
  size_t end = s.size();
  while (end > begin) {
    size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::filesystem::path agent_home() { return home_dir() / ".norvik-agent"; }

bool config_exists(const std::filesystem::path& home) {
  struct stat info {};
  return ::stat((home / "config.yaml").c_str(), &info) == 0;
}

AgentConfig read_agent_config(const std::filesystem::path& home) {
  // The installation may link config.yaml elsewhere; only the target must be a
  // small regular file.
  auto file = read_regular_file(home / "config.yaml", MAX_HOME_FILE_SIZE, Links::follow);
  // YAML allows no NUL.
  if (!file || !is_utf8(file->bytes) || file->bytes.find('\0') != std::string::npos) return {};
  return parse_agent_config(file->bytes);
}

std::optional<int32_t> parse_pid(std::string_view text) {
  std::string_view s = trim_space(text);
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_in(s, DIGITS)) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  // A valid number, but not a process: kill reads these as groups or options.
  if (value <= 0) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> read_pid(const std::filesystem::path& pid_file) {
  auto file = read_regular_file(pid_file, MAX_HOME_FILE_SIZE, Links::refuse);
  if (!file || !is_utf8(file->bytes)) return std::nullopt;
  auto pid = parse_pid(file->bytes);
  if (!pid) return std::nullopt;
  // After a reboot, or once process ids wrap round, the id can belong to a
  // later process of the user's. The file was written just after its process
  // started; the margin covers the coarse clocks of both times.
  auto started = process_start_time(*pid);
  if (started && *started > file->modified + PID_FILE_START_MARGIN) return std::nullopt;
  return pid;
}

}  // namespace velmora
