#pragma once
// What the window and the page's web-process side agree on: the page's
// origin and the names of the messages its command calls travel in.

#include <string_view>

namespace velmora::gtk {

// The page's private origin; nothing else may be shown in the window.
inline constexpr std::string_view PAGE_SCHEME = "velmora";
inline constexpr std::string_view PAGE_ORIGIN = "velmora://app";
inline constexpr const char* PAGE_URI = "velmora://app/index.html";

inline bool is_page_uri(std::string_view uri) {
  return uri.starts_with(PAGE_ORIGIN) && uri.size() > PAGE_ORIGIN.size() && uri[PAGE_ORIGIN.size()] == '/';
}

// A command call of the page, from its web process to the window: the
// arguments' JSON text, a line break and the command's name, as bytes. The
// answer carries {ok, value} or {ok, error} as JSON text.
inline constexpr const char* CALL_MESSAGE = "velmora.call";
inline constexpr const char* ANSWER_MESSAGE = "velmora.answer";

// The page script's way to the call: a function on the page's window, taken
// away by the bridge script before the page's own script runs.
inline constexpr const char* CALL_FUNCTION = "__velmora_post";

}  // namespace velmora::gtk
