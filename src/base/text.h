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

}  // namespace velmora
