#pragma once
// One command call as it travels, the same for the page's channel and for
// bridge-driver: the call's text decoded into a name and arguments, and the
// answer encoded into the text the page's bridge script reads.

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/result.h"

namespace velmora {

// Arrays and objects of a call nested deeper than this are left out as it is read.
inline constexpr int CALL_DEPTH = 32;

// A call's JSON text read into a value: the page's argument object, or a
// bridge-driver line. What lies deeper than CALL_DEPTH is left out unread, so
// no copy, dump or destruction of the value recurses further than that, however
// deep the text. No answer changes: every argument is a string, and an array or
// object is refused by its type at the top alone. Not JSON text: a discarded value.
[[nodiscard]] Json parse_call_text(std::string_view text);

// A call read from its text: the argument object's JSON text, a line break,
// and the command's name, which is any text, line breaks included.
struct Call {
  std::string name;
  Json args;  // null when the call carried none, or no JSON text
};

// Reads a call's text. Without a line break the name is empty.
[[nodiscard]] Call decode_call(std::string_view text);

// The answer's text, compact: {"ok":true,"value":VALUE} or
// {"ok":false,"error":TEXT}, which the page's bridge script turns into the
// promise's value or rejection.
[[nodiscard]] std::string encode_answer(const Result<Json>& answer);

// Once a call is answered its argument strings go: the command keeps its own
// copy of what it needs, a password as a Secret. Returns the answer's text.
[[nodiscard]] std::string answer_call(Call& call, const Result<Json>& answer);

}  // namespace velmora
