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

// The name a URI of the page's origin gives, "/index.html", without its query
// or fragment; empty for any other URI. Whether it is one of the page's files
// is the caller's to judge: the window knows them, and hands their names to
// the page's web process.
inline std::string_view page_file_name(std::string_view uri) {
  if (!is_page_uri(uri)) return {};
  std::string_view name = uri.substr(PAGE_ORIGIN.size());
  return name.substr(0, name.find_first_of("?#"));
}

// A command call of the page, from its web process to the window: the URL of
// the document that made it, as the document itself gave it when it was
// created (the GVariant type below), and one file descriptor, a file in
// memory holding the arguments' JSON text, a line break and the command's
// name, which the window reads and empties. The answer carries {ok, value}
// or {ok, error} as JSON text.
inline constexpr const char* CALL_MESSAGE = "velmora.call";
inline constexpr const char* ANSWER_MESSAGE = "velmora.answer";
inline constexpr const char* CALL_TYPE = "(s)";

// The page script's way to the call: a function on the page's window, taken
// away by the bridge script before the page's own script runs.
inline constexpr const char* CALL_FUNCTION = "__velmora_post";

}  // namespace velmora::gtk
