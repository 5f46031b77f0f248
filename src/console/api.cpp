#include "console/api.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/secret.h"
#include "base/text.h"
#include "console/http.h"

namespace velmora {

namespace {

using json = nlohmann::json;
using http::perform;
using http::Reply;
// The success bodies carry tokens: their strings are wiped as they are let go.
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedString>;

// The JSON reader's own description of what is wrong and where, without
// letting it throw: a second reading through the reader's public SAX
// interface that keeps nothing but the fault.
struct FaultFinder : json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const json::string_t&) override { return true; }
  bool string(json::string_t&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(json::string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string& token, const json::exception& ex) override {
    // The description quotes the token the reader stopped at, which may be a
    // secret the console sent, cut short or malformed: keep what is wrong and
    // where, never the body's own text.
    const std::string_view what = ex.what();
    std::string quoted = "; last read: '" + token + "'";
    const size_t at = what.find(quoted);
    fault = what.substr(0, at);
    if (at != std::string_view::npos) fault += what.substr(at + quoted.size());
    wipe(quoted);
    return false;
  }
  std::string fault;
};

// The string member `name` of the success body. Status and transport failures
// are the caller's; this reads only a success. The body, the reader's strings
// and its own scratch text of each token it reads are wiped as they go.
Result<Secret> token_member(Reply& reply, const char* name, const std::string& missing_text) {
  if (reply.body_fault) return fail(*reply.body_fault);
  const WipingFrees wiping;
  WipedJson root = WipedJson::parse(reply.body, nullptr, false);
  if (root.is_discarded()) {
    FaultFinder finder;
    (void)json::sax_parse(reply.body, &finder);
    wipe(reply.body);
    return fail("Failed to read JSON: " + finder.fault);
  }
  wipe(reply.body);
  if (!root.is_object()) return fail(missing_text);
  auto it = root.find(name);
  if (it == root.end() || !it->is_string()) return fail(missing_text);
  WipedString& held = it->get_ref<WipedString&>();
  Secret token(held);
  wipe(held);
  return token;
}

// Standard JSON string escaping, UTF-8 left as it is.
void append_json_string(WipedString& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The sign-in object: email then password, compact. libcurl sends it from
// here without a copy of its own.
WipedString login_body(std::string_view email, std::string_view password) {
  WipedString body;
  body += "{\"email\":";
  append_json_string(body, email);
  body += ",\"password\":";
  append_json_string(body, password);
  body += '}';
  return body;
}

// A token cannot travel in a header line if it would end the line.
bool fits_header(std::string_view token) { return token.find_first_of(std::string_view("\r\n\0", 3)) == token.npos; }

}  // namespace

Result<Secret> do_login(std::string_view base, std::string_view email, std::string_view password,
                        std::chrono::milliseconds limit) {
  WipedString body = login_body(email, password);
  // The password goes to the console it was meant for and nowhere else.
  Reply reply = perform({.method = "POST",
                         .url = trim_trailing_slashes(base) + "/api/v2/auth/login",
                         .json_body = body,
                         .limit = limit,
                         .read_body = true,
                         .same_origin_redirects = true});
  wipe(body);
  switch (reply.outcome) {
    case Reply::Outcome::transport:
      return fail("could not reach the console: " + reply.description);
    case Reply::Outcome::status:
      if (reply.code == 401) return fail("Incorrect email or password");
      return fail("login failed (HTTP " + std::to_string(reply.code) + ")");
    case Reply::Outcome::success:
      break;
  }
  return token_member(reply, "access_token", "no access_token in response");
}

Result<Secret> do_mint(std::string_view base, std::string_view token, std::string_view node_name,
                       std::chrono::milliseconds limit) {
  const std::string url =
      trim_trailing_slashes(base) + "/api/v2/agents/enroll-tokens?node_name=" + percent_encode(node_name);
  if (!fits_header(token)) {
    return fail("could not create an enroll token: " + url + ": Bad Header: the access token holds a line break");
  }
  Reply reply = perform({.method = "POST", .url = url, .bearer = token, .limit = limit, .read_body = true});
  if (reply.outcome != Reply::Outcome::success) return fail("could not create an enroll token: " + reply.description);
  return token_member(reply, "enrollment_token", "no enrollment_token in response");
}

Status do_decommission(std::string_view base, std::string_view token, std::string_view node_id,
                       std::chrono::milliseconds limit) {
  const std::string url =
      trim_trailing_slashes(base) + "/api/v2/nodes/" + percent_encode(node_id) + "?acknowledge=true&migrate=true";
  if (!fits_header(token)) {
    return fail("could not reach the console: " + url + ": Bad Header: the access token holds a line break");
  }
  const Reply reply = perform({.method = "DELETE", .url = url, .bearer = token, .limit = limit, .read_body = false});
  switch (reply.outcome) {
    case Reply::Outcome::transport:
      return fail("could not reach the console: " + reply.description);
    case Reply::Outcome::status:
      if (reply.code == 404) return {};
      return fail("console removal failed (HTTP " + std::to_string(reply.code) + ")");
    case Reply::Outcome::success:
      break;
  }
  return {};
}

}  // namespace velmora
