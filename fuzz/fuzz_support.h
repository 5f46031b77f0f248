#pragma once
// Shared by the fuzz targets: a check that stops the run with the input kept,
// and a reader that cuts one fuzz input into the values a target needs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::fuzz {

// A broken property is a crash to libFuzzer: it keeps the input as an artifact.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::velmora::fuzz::property_failed(#cond, __FILE__, __LINE__))

// A directory of the run's own under the system's temporary folder, removed
// when the run ends normally.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Reads values off the front of the input; past the end every value is empty.
struct InputReader {
  std::string_view rest;

  InputReader(const uint8_t* data, size_t size) : rest(reinterpret_cast<const char*>(data), size) {}

  uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  // Up to (not including) the next `end`, which is consumed; all the rest when there is none.
  std::string_view until(char end) {
    const size_t at = rest.find(end);
    std::string_view out = rest.substr(0, at);
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
    return out;
  }
  std::string_view take(size_t n) {
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(out.size());
    return out;
  }
};

// An independent reading of well-formed UTF-8 (Unicode's table of well-formed
// byte sequences): the length of the sequence that starts at `i`, or 0.
inline size_t model_utf8_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<uint8_t>(s[k]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = at(i);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(i + 1), 0x80, 0xBF) ? 2 : 0;
  int lo = 0x80, hi = 0xBF;
  size_t len = 0;
  if (b0 == 0xE0) {
    lo = 0xA0;
    len = 3;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    len = 3;
  } else if (b0 == 0xED) {
    hi = 0x9F;
    len = 3;
  } else if (b0 == 0xF0) {
    lo = 0x90;
    len = 4;
  } else if (in(b0, 0xF1, 0xF3)) {
    len = 4;
  } else if (b0 == 0xF4) {
    hi = 0x8F;
    len = 4;
  } else return 0;
  if (!in(at(i + 1), lo, hi)) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!in(at(i + k), 0x80, 0xBF)) return 0;
  }
  return len;
}

inline bool model_is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = model_utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Whether `repaired` is `original` with every byte that starts no well-formed
// sequence replaced by U+FFFD: one mark per byte, or fewer (one per maximal
// ill-formed part), never none; everything else kept as it was. A U+FFFD the
// original already held counts as one mark of the stretch it stands in.
inline bool is_repair_of(std::string_view original, std::string_view repaired) {
  static constexpr std::string_view FFFD = "\xEF\xBF\xBD";
  size_t i = 0, o = 0;
  while (i < original.size()) {
    size_t n = model_utf8_length(original, i);
    if (n != 0 && original.substr(i, n) != FFFD) {
      if (repaired.substr(o, n) != original.substr(i, n)) return false;
      i += n;
      o += n;
      continue;
    }
    // A stretch of bad bytes and genuine marks: count what it may become.
    size_t least = 0, most = 0;
    bool in_bad = false;
    while (i < original.size()) {
      n = model_utf8_length(original, i);
      if (n == 0) {
        if (!in_bad) ++least;
        in_bad = true;
        ++most;
        ++i;
      } else if (original.substr(i, n) == FFFD) {
        in_bad = false;
        ++least;
        ++most;
        i += n;
      } else {
        break;
      }
    }
    size_t marks = 0;
    while (repaired.substr(o, 3) == FFFD) {
      o += 3;
      ++marks;
    }
    if (marks < least || marks > most) return false;
  }
  return o == repaired.size();
}

}  // namespace velmora::fuzz
