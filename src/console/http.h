#pragma once
// One HTTP request to the console, as the console API needs it. The client
// behind it is libcurl with its TLS libraries; the build chooses whether a
// program links it directly or loads it on first use (http_lazy.cpp).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace velmora::http {

// What one request came to, before the operation gives it meaning.
struct Reply {
  enum class Outcome { transport, status, success };
  Outcome outcome = Outcome::transport;
  long code = 0;
  // Transport and status failures: "{url}: …", ready to embed.
  std::string description;
  // Success: the body when it was asked for, or the text to give instead when
  // it could not be read whole.
  WipedString body;
  std::optional<std::string> body_fault;
};

struct Request {
  const char* method = nullptr;  // "POST" or "DELETE"
  std::string url{};
  std::optional<std::string_view> json_body{};  // POST with this body (not copied), else no body
  std::optional<std::string_view> bearer{};     // Authorization: Bearer …
  std::chrono::milliseconds limit{};
  bool read_body = false;  // false: a success is decided by its status alone
  // Follow a redirect only within the request's scheme, host and port; any
  // other redirect ends the request with its status.
  bool same_origin_redirects = false;
};

// Runs one request to its end on the calling thread; never throws.
[[nodiscard]] Reply perform(const Request& request);

}  // namespace velmora::http
