#pragma once
// Text helpers with no system behind them.

#include <string>
#include <string_view>

namespace velmora {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes as well-formed UTF-8: each maximal ill-formed part (a stray byte,
// or the start of a sequence cut short) becomes one U+FFFD, as browsers decode.
std::string lossy_utf8(std::string_view bytes);

// The same in place; valid text is left as it is, without a copy.
void repair_utf8(std::string& text);

// The text in single quotes for a POSIX shell, so that it stays one literal
// word; a ' inside becomes '\''.
std::string single_quoted(std::string_view text);

// The bytes as one part of a URL: letters, digits and - . _ ~ kept, every
// other byte %XX in uppercase (as libcurl's curl_easy_escape writes it).
std::string percent_encode(std::string_view text);

// A base URL without any of its trailing slashes.
std::string trim_trailing_slashes(std::string_view base);

inline constexpr std::string_view DIGITS = "0123456789";

// Whether the text is not empty and every byte of it is one of `allowed`.
bool all_in(std::string_view text, std::string_view allowed);

// The text with ASCII letters in lower case, every other byte as it is: how
// URL schemes and host names compare. Inline: the HTTP client's module carries
// its own copy, linking nothing of ours.
inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmora
