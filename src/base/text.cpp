#include "base/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "base/secret.h"

namespace velmora {

namespace {

struct Utf8Step {
  size_t length;  // of the sequence, or of its maximal ill-formed start
  bool valid;
};

// The UTF-8 sequence at s[i]: its length when well-formed (no overlongs,
// surrogates or values past U+10FFFF); otherwise how many bytes belong to its
// ill-formed start (at least one).
Utf8Step utf8_step(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  size_t need = 0;
  // Bounds for the next byte. Some lead bytes narrow them for the second byte alone: E0 9F would
  // be overlong, ED A0 a surrogate, F4 90 past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    if (byte(i + k) < lo || byte(i + k) > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  // E2 82 followed by 41 gives length 2 and false: one replacement stands for both bytes, and the
  // 41 is read afresh.
  return {k, k == need};
}

// Plain ASCII runs dominate; they are skipped eight bytes at a time.
size_t skip_ascii(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t word;
    // Copied because the address may not be aligned for a uint64_t.
    std::memcpy(&word, s.data() + i, 8);
    // A byte outside ASCII has its top bit set; utf8_step then takes over from the start of this
    // word.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Sized before it is filled, so the text is never moved to a larger
  // buffer on the way: repair_utf8 leaves no copy of it behind.
  size_t size = 0;
  for (size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    size += step.valid ? step.length : 3;
    i += step.length;
  }
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

void repair_utf8(std::string& text) {
  if (is_utf8(text)) return;
  std::string repaired = lossy_utf8(text);
  // The text may hold an enrollment token not yet masked.
  wipe(text);
  text = std::move(repaired);
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string percent_encode(std::string_view text) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    }
  }
  return out;
}

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool all_in(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace velmora
