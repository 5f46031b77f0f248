// The console's HTTP client over libcurl.

#include <curl/curl.h>
#include <string.h>

#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "console/curl_memory.h"
#include "console/http.h"

namespace velmora::http {

namespace {

// Console answers are a token in a small object; anything much larger is not one.
constexpr size_t MAX_BODY = 1 << 20;
constexpr long MAX_REDIRECTS = 10;

// libcurl's result codes onto the kinds of failure the user is told about.
struct KindOf {
  CURLcode code;
  const char* kind;
};
constexpr KindOf KINDS[] = {
    {CURLE_URL_MALFORMAT, "Bad URL"},
    {CURLE_UNSUPPORTED_PROTOCOL, "Unknown Scheme"},
    {CURLE_COULDNT_RESOLVE_HOST, "Dns Failed"},
    {CURLE_COULDNT_CONNECT, "Connection Failed"},
    {CURLE_SSL_CONNECT_ERROR, "Connection Failed"},
    {CURLE_PEER_FAILED_VERIFICATION, "Connection Failed"},
    {CURLE_SSL_CACERT_BADFILE, "Connection Failed"},
    {CURLE_SSL_CERTPROBLEM, "Connection Failed"},
    {CURLE_SSL_CIPHER, "Connection Failed"},
    {CURLE_SSL_ISSUER_ERROR, "Connection Failed"},
    {CURLE_SSL_CRL_BADFILE, "Connection Failed"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "Connection Failed"},
    {CURLE_SSL_INVALIDCERTSTATUS, "Connection Failed"},
    {CURLE_TOO_MANY_REDIRECTS, "Too Many Redirects"},
    {CURLE_WEIRD_SERVER_REPLY, "Bad Status"},
    {CURLE_BAD_CONTENT_ENCODING, "Bad Header"},
    {CURLE_COULDNT_RESOLVE_PROXY, "Proxy failed to connect"},
    {CURLE_PROXY, "Proxy failed to connect"},
};
constexpr const char* DEFAULT_KIND = "Network Error";  // reading, writing, time-outs and the rest

long info_long(CURL* h, CURLINFO what) {
  long value = 0;
  curl_easy_getinfo(h, what, &value);
  return value;
}

curl_off_t info_off(CURL* h, CURLINFO what) {
  curl_off_t value = 0;
  curl_easy_getinfo(h, what, &value);
  return value;
}

// The kind for a failed transfer. A few codes mean different things depending
// on how far the exchange got, which the handle still knows.
const char* kind_of(CURL* h, CURLcode rc, std::string_view message) {
  const long code = info_long(h, CURLINFO_RESPONSE_CODE);
  const bool request_sent = info_off(h, CURLINFO_PRETRANSFER_TIME_T) > 0;
  // A proxy that would not open the tunnel answered CONNECT with its own status.
  if (const long tunnel = info_long(h, CURLINFO_HTTP_CONNECTCODE); tunnel >= 300) {
    return tunnel == 407 ? "Provided proxy credentials are incorrect" : "Proxy failed to connect";
  }
  // libcurl 7.88 has no code of its own for a proxy setting it cannot use.
  if (message.starts_with("Unsupported proxy")) return "Malformed proxy";
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After a request went out it is the answer that was not HTTP ("HTTP/0.9",
      // an unknown version); otherwise a redirect named a scheme we refuse.
      return request_sent && code == 0 ? "Bad Status" : "Unknown Scheme";
    case CURLE_WEIRD_SERVER_REPLY:
      // Once the status line was understood, what follows it was the fault.
      return code == 0 ? "Bad Status" : "Bad Header";
    case CURLE_PROXY: {
      const long px = info_long(h, CURLINFO_PROXY_ERROR);
      return px == CURLPX_NO_AUTH || px == CURLPX_USER_REJECTED || px == CURLPX_RECV_AUTH || px == CURLPX_SEND_AUTH
                 ? "Provided proxy credentials are incorrect"
                 : "Proxy failed to connect";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return request_sent ? DEFAULT_KIND : "Connection Failed";
    default:
      break;
  }
  for (const KindOf& k : KINDS) {
    if (k.code == rc) return k.kind;
  }
  return DEFAULT_KIND;
}

// The URL's own problem, found before any connection: unparsable, or a scheme
// other than http and https. nullopt when it is usable.
std::optional<std::string> url_problem(const std::string& url, bool& https) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return "Network Error: out of memory";
  const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (uc == CURLUE_UNSUPPORTED_SCHEME) return std::string("Unknown Scheme: ") + curl_url_strerror(uc);
  if (uc != CURLUE_OK) return std::string("Bad URL: ") + curl_url_strerror(uc);
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "Bad URL: no scheme";
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return "Unknown Scheme: " + s + " is neither http nor https";
  https = s == "https";
  return std::nullopt;
}

// Scheme, host and port of an absolute URL, or of `location` taken relative
// to `base`; nullopt when it cannot be made out.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

std::optional<Origin> origin_of(const std::string& base, const std::string& location = {}) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // As libcurl itself resolves a Location when it follows one.
  if (!location.empty() &&
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

struct Transfer {
  CURL* handle = nullptr;
  bool read_body = false;
  int locations = 0;           // Location headers of the answer being read
  bool final_headers = false;  // the headers of the answer that counts are complete
  bool too_large = false;
  WipedString body;
  // Set when redirects must stay within the request's origin.
  std::optional<Origin> origin;
  std::string location_value;     // where the answer being read points
  bool refused_redirect = false;  // it pointed elsewhere, and the request ended there
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Sees every header line of every answer, redirects included, to tell when
// the answer whose body we will read has arrived whole.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (starts_with_nocase(line, "http/")) {
    t->locations = 0;
    t->location_value.clear();
  } else if (starts_with_nocase(line, "location:")) {
    ++t->locations;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    t->location_value = value;
  } else if (line == "\r\n" || line == "\n") {
    const long code = info_long(t->handle, CURLINFO_RESPONSE_CODE);
    if (code < 200) return n;  // an interim answer such as 100 Continue
    const bool followed = code >= 300 && code < 400 && t->locations > 0;
    // libcurl follows the first Location and the check above saw the last:
    // with more than one, the answer goes nowhere, and its status is the answer.
    if (followed && t->locations > 1) {
      t->refused_redirect = true;
      return 0;  // ends the transfer
    }
    if (followed && t->origin) {
      // Decided before libcurl follows, so nothing is sent to the other place.
      char* current = nullptr;
      curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &current);
      if (origin_of(current != nullptr ? current : "", t->location_value) != t->origin) {
        t->refused_redirect = true;
        return 0;  // ends the transfer
      }
    }
    if (!followed) t->final_headers = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Stop at once when the body does not matter, or is a status failure's.
  if (!t->read_body || info_long(t->handle, CURLINFO_RESPONSE_CODE) >= 400) return CURL_WRITEFUNC_ERROR;
  if (t->body.size() + n > MAX_BODY) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

// OpenSSL decrypts an answer in place in its read buffer; have it wipe that
// buffer too. Other TLS libraries never call this.
CURLcode cleanse_tls_plaintext(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
  return CURLE_OK;
}

// Frees a header list after wiping what it holds (it may carry a token).
void free_headers(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) wipe_bytes(item->data, std::strlen(item->data));
  curl_slist_free_all(list);
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&free_headers)>;

// The request's own header lines: its body's type and its bearer token.
// False when there was no memory for them.
bool add_headers(const Request& request, HeaderList& headers) {
  auto add_header = [&headers](const char* line) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool headers_ok = true;
  if (request.json_body) {
    headers_ok = add_header("Content-Type: application/json");
  } else if (std::string_view(request.method) == "POST") {
    // An empty POST carries no form data: keep curl from announcing one.
    headers_ok = add_header("Content-Type:");
  }
  if (request.bearer) {
    WipedString line = "Authorization: Bearer ";
    line += *request.bearer;
    headers_ok = headers_ok && add_header(line.c_str());
    wipe(line);
  }
  return headers_ok;
}

// The transfer as the request asks for it, within what this client allows:
// verified TLS, no downgrade, the token kept to its origin, the time limit.
void set_options(CURL* h, const Request& request, bool https, Transfer& transfer, curl_slist* headers,
                 char* error) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on worker threads
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Never downgrade: a request that started secure stays secure.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // The Authorization header stays with the host, port and scheme it was meant for.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, cleanse_tls_plaintext);
  // The system's roots, unless the environment names other ones as OpenSSL's own tools allow.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // a status of 400 or more ends the transfer, body unread
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.json_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
  } else if (std::string_view(request.method) == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method);
  }
}

// What a finished transfer came to: a status failure, a success (with its
// body, or why the body could not be read whole), or a transport failure.
Reply reply_of(CURL* h, CURLcode rc, const Request& request, Transfer& transfer, const char* error) {
  Reply reply;
  const long code = info_long(h, CURLINFO_RESPONSE_CODE);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string url = effective != nullptr ? effective : request.url;
  const std::string message = error[0] != '\0' ? error : curl_easy_strerror(rc);
  reply.code = code;

  if (transfer.refused_redirect) {
    reply.outcome = Reply::Outcome::status;
    reply.description = url + ": status code " + std::to_string(code);
    return reply;
  }

  if (code >= 400 && (rc == CURLE_OK || rc == CURLE_HTTP_RETURNED_ERROR || rc == CURLE_WRITE_ERROR)) {
    reply.outcome = Reply::Outcome::status;
    reply.description = url + ": status code " + std::to_string(code);
    if (info_long(h, CURLINFO_REDIRECT_COUNT) > 0) reply.description += " (redirected from " + request.url + ")";
    wipe(transfer.body);
    return reply;
  }
  if (rc == CURLE_OK || transfer.final_headers) {
    reply.outcome = Reply::Outcome::success;
    if (!request.read_body || rc == CURLE_OK) {
      reply.body = std::move(transfer.body);
      return reply;
    }
    wipe(transfer.body);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      reply.body_fault = message;
    } else if (transfer.too_large) {
      reply.body_fault = "Failed to read JSON: the response is larger than " + std::to_string(MAX_BODY) + " bytes";
    } else {
      reply.body_fault = "Failed to read JSON: " + message;
    }
    return reply;
  }
  reply.description = url + ": " + kind_of(h, rc, message) + ": " + message;
  return reply;
}

// A request that failed before any connection.
Reply not_sent(const Request& request, std::string_view why) {
  Reply reply;
  reply.description = request.url + ": " + std::string(why);
  return reply;
}

}  // namespace

Reply perform(const Request& request) {
  init_curl_with_wiping_memory();
  bool https = false;
  if (auto problem = url_problem(request.url, https)) return not_sent(request, *problem);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return not_sent(request, "Network Error: could not create an HTTP client");
  CURL* h = handle.get();
  Transfer transfer{h, request.read_body, 0, false, false, {}, std::nullopt, {}, false};
  if (request.same_origin_redirects) {
    transfer.origin = origin_of(request.url);
    if (!transfer.origin) return not_sent(request, "Bad URL: no host");
  }
  HeaderList headers(nullptr, free_headers);
  if (!add_headers(request, headers)) return not_sent(request, "Network Error: out of memory");

  char error[CURL_ERROR_SIZE] = {};
  set_options(h, request, https, transfer, headers.get(), error);
  const CURLcode rc = curl_easy_perform(h);
  return reply_of(h, rc, request, transfer, error);
}

}  // namespace velmora::http
