// The agent home's files as the application reads them: where the home is,
// the two keys of config.yaml, and the pid-file format.

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "agent/agent.h"
#include "base/os.h"

namespace velmora {

namespace {

// --- What a plain YAML scalar resolves to (the YAML 1.2 core schema) ---

bool all_in(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view DIGITS = "0123456789";

bool core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_in(s.substr(2), "01234567");
  if (s.starts_with("0x")) return all_in(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return all_in(s, DIGITS);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, and the
// spellings of infinity and not-a-number.
bool core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  auto digits = [&s] {
    size_t n = std::min(s.find_first_not_of(DIGITS), s.size());
    s.remove_prefix(n);
    return n;
  };
  size_t whole = digits();
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    size_t fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (s.starts_with('e') || s.starts_with('E')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
    if (digits() == 0) return false;
  }
  return s.empty();
}

bool plain_is_string(std::string_view s) { return !core_null(s) && !core_bool(s) && !core_int(s) && !core_float(s); }

constexpr std::string_view CORE_TAG = "tag:yaml.org,2002:";

// yaml-cpp keeps whether a scalar was quoted only while it carries no explicit
// tag. For a tagged scalar, look at the source: skip the node's properties
// (tags, anchors, comments) from where the node starts and see whether its
// content opens with a quote or a block indicator.
bool written_plain(std::string_view source, size_t pos) {
  size_t i = std::min(pos, source.size());
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (i < source.size() && is_space(source[i])) ++i;
    if (i >= source.size()) return true;
    char c = source[i];
    if (c == '#') {
      while (i < source.size() && source[i] != '\n') ++i;
      continue;
    }
    if (c == '!' || c == '&') {
      while (i < source.size() && !is_space(source[i])) ++i;
      continue;
    }
    return c != '"' && c != '\'' && c != '|' && c != '>';
  }
}

// The scalar's text when it is a YAML string, any tag looked through.
std::optional<std::string> string_scalar(const YAML::Node& node, std::string_view source) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // "!" is what yaml-cpp gives quoted and block scalars (and an explicit "!").
  if (tag == "!" || tag == std::string(CORE_TAG) + "str") return text;
  if (tag == "?") return plain_is_string(text) ? std::optional(text) : std::nullopt;
  if (tag.starts_with(CORE_TAG)) {
    std::string_view kind = std::string_view(tag).substr(CORE_TAG.size());
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") return std::nullopt;
  }
  if (!written_plain(source, node.Mark().pos)) return text;
  return plain_is_string(text) ? std::optional(text) : std::nullopt;
}

std::optional<std::string> string_entry(const YAML::Node& map, std::string_view key, std::string_view source) {
  for (const auto& entry : map) {
    if (string_scalar(entry.first, source) == key) return string_scalar(entry.second, source);
  }
  return std::nullopt;
}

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
  if (!file) return {};
  const std::string& text = file->bytes;
  // YAML allows no NUL; refusing it also keeps yaml-cpp from taking the bytes
  // for UTF-16 or UTF-32.
  if (!is_utf8(text) || text.find('\0') != std::string::npos) return {};
  // yaml-cpp counts node positions after a leading byte order mark.
  std::string_view source = text;
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  // yaml-cpp reports bad documents by throwing; here that only means "absent".
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    if (documents.size() != 1 || !documents.front().IsMap()) return {};
    const YAML::Node& root = documents.front();
    return {string_entry(root, "node_id", source), string_entry(root, "console_url", source)};
  } catch (...) {
    return {};
  }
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
