// The console's HTTP client over libcurl.

#include <curl/curl.h>
#include <curl/header.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/os.h"
#include "base/text.h"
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

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The URL parsed, or its own problem, found before any connection:
// unparsable, or a scheme other than http and https.
Result<Url> usable_url(const std::string& url, bool& https) {
  Url parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail("Network Error: out of memory");
  const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (uc == CURLUE_UNSUPPORTED_SCHEME) return fail(std::string("Unknown Scheme: ") + curl_url_strerror(uc));
  if (uc != CURLUE_OK) return fail(std::string("Bad URL: ") + curl_url_strerror(uc));
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("Bad URL: no scheme");
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return fail("Unknown Scheme: " + s + " is neither http nor https");
  https = s == "https";
  return parsed;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// Where a request goes, as libcurl's own URL parser makes it out: the scheme,
// the host (IPv4 forms and percent-encoding already resolved by the parser;
// names compared without regard to case), its zone and the port, the
// scheme's default port written out.
struct Origin {
  std::string scheme;
  std::string host;
  std::string zone;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{.scheme = ascii_lowercase(*scheme),
                .host = ascii_lowercase(*host),
                .zone = url_part(url, CURLUPART_ZONEID).value_or(""),
                .port = std::move(*port)};
}

struct Transfer {
  CURL* handle = nullptr;
  bool read_body = false;
  bool final_headers = false;  // the headers of a final (not interim) answer are complete
  bool too_large = false;
  WipedString body{};
};

bool redirecting(long code) { return code >= 300 && code < 400; }

// Tells when the headers of the final answer have arrived whole: an interim
// answer such as 100 Continue is followed by another.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if ((line == "\r\n" || line == "\n") && info_long(t->handle, CURLINFO_RESPONSE_CODE) >= 200) {
    t->final_headers = true;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const long code = info_long(t->handle, CURLINFO_RESPONSE_CODE);
  // Whether a redirect points anywhere libcurl tells only once its answer is
  // complete, so that body is read to its end, and kept (as far as a console
  // answer goes) in case it is the answer after all.
  if (redirecting(code)) {
    if (!t->read_body || t->too_large) return n;
    if (t->body.size() + n > MAX_BODY) {
      t->too_large = true;
      wipe(t->body);
      return n;
    }
    t->body.append(data, n);
    return n;
  }
  // Stop at once when the body does not matter, or is a status failure's.
  if (!t->read_body || code >= 400) return CURL_WRITEFUNC_ERROR;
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

// The request's own header lines: its body's type and, while it goes where
// the request was meant to, its bearer token. False when there was no memory
// for them.
bool add_headers(const Request& request, bool with_bearer, HeaderList& headers) {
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
  if (request.bearer && with_bearer) {
    WipedString line = "Authorization: Bearer ";
    line += *request.bearer;
    headers_ok = headers_ok && add_header(line.c_str());
    wipe(line);
  }
  return headers_ok;
}

// What one step of the request sends. A redirect by 301, 302 or 303 turns a
// POST into a GET without its body, as libcurl does when it follows one.
struct Sending {
  const char* method;
  std::optional<std::string_view> body;
};

// One step of the request as this client allows it: to this URL alone (libcurl
// follows nothing itself), verified TLS, within what is left of the time limit.
void set_options(CURL* h, CURLU* url, const Sending& sending, std::chrono::milliseconds left, Transfer& transfer,
                 curl_slist* headers, char* error) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on worker threads
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(left.count(), 1)));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, cleanse_tls_plaintext);
  // The system's roots, unless the environment names other ones.
  // (libcurl keeps copies of both texts.)
  const TrustedAuthorities trust = trusted_authorities();
  if (!trust.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, trust.dir.c_str());
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // a status of 400 or more ends the transfer, body unread
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  const std::string_view method = sending.method;
  if (sending.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sending.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sending.body->data());
  } else if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, sending.method);
  }
}

// What a finished transfer came to: a status failure, a success (with its
// body, or why the body could not be read whole), or a transport failure.
// `url` is the URL this step requested; `redirected` says it is not the first.
Reply reply_of(CURL* h, CURLcode rc, const Request& request, const std::string& url, bool redirected,
               Transfer& transfer, const char* error) {
  Reply reply;
  const long code = info_long(h, CURLINFO_RESPONSE_CODE);
  const std::string message = error[0] != '\0' ? error : curl_easy_strerror(rc);
  reply.code = code;

  if (code >= 400 && (rc == CURLE_OK || rc == CURLE_HTTP_RETURNED_ERROR || rc == CURLE_WRITE_ERROR)) {
    reply.outcome = Reply::Outcome::status;
    reply.description = url + ": status code " + std::to_string(code);
    if (redirected) reply.description += " (redirected from " + request.url + ")";
    wipe(transfer.body);
    return reply;
  }
  if (rc == CURLE_OK || transfer.final_headers) {
    reply.outcome = Reply::Outcome::success;
    if (!request.read_body || (rc == CURLE_OK && !transfer.too_large)) {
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

// An answer that pointed somewhere this request does not go: its status is the answer.
Reply refused(const std::string& url, long code) {
  Reply reply;
  reply.outcome = Reply::Outcome::status;
  reply.code = code;
  reply.description = url + ": status code " + std::to_string(code);
  return reply;
}

Reply transport_failure(const std::string& url, std::string_view kind, std::string_view message) {
  Reply reply;
  reply.description = url + ": " + std::string(kind) + ": " + std::string(message);
  return reply;
}

// How many Location lines the last answer carried, as libcurl itself read
// its headers; 0 when it cannot say.
size_t location_lines(CURL* h) {
  curl_header* location = nullptr;
  if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK) return 0;
  return location->amount;
}

// The request, step by step: libcurl follows nothing; after a redirect it
// says where it would go (its own resolution of the Location it would use),
// and the next step goes there only if the rules allow it: one Location in
// the answer; for a same-origin request the same scheme, host and port;
// never from https to anything else; the bearer token only to the origin the
// request was meant for; at most MAX_REDIRECTS steps after the first.
Reply run(CURL* h, const Request& request, Url url, bool https, char* error) {
  const std::optional<Origin> origin = origin_of(url.get());
  if (!origin) return not_sent(request, "Bad URL: no host");
  Sending sending{.method = request.method, .body = request.json_body};
  std::string named = request.url;  // the URL the texts name
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  for (long hops = 0;; ++hops) {
    HeaderList headers(nullptr, free_headers);
    if (!add_headers(request, origin_of(url.get()) == origin, headers)) {
      return not_sent(request, "Network Error: out of memory");
    }
    Transfer transfer{.handle = h, .read_body = request.read_body};
    curl_easy_reset(h);
    error[0] = '\0';
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    set_options(h, url.get(), sending, left, transfer, headers.get(), error);
    const CURLcode rc = curl_easy_perform(h);
    const long code = info_long(h, CURLINFO_RESPONSE_CODE);
    char* next = nullptr;
    if (rc != CURLE_OK || !redirecting(code) || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
        next == nullptr) {
      return reply_of(h, rc, request, named, hops > 0, transfer, error);
    }
    wipe(transfer.body);
    // libcurl follows the first of several; which one a server meant, no one can tell.
    if (location_lines(h) != 1) return refused(named, code);
    Url target(curl_url(), curl_url_cleanup);
    if (!target) return not_sent(request, "Network Error: out of memory");
    // As libcurl parses a Location it follows.
    const CURLUcode uc =
        curl_url_set(target.get(), CURLUPART_URL, next, CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
    const std::optional<Origin> to = uc == CURLUE_OK ? origin_of(target.get()) : std::nullopt;
    if (request.same_origin_redirects && to != origin) return refused(named, code);
    if (hops == MAX_REDIRECTS) {
      return transport_failure(named, "Too Many Redirects",
                               "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
    }
    if (!to) {
      return transport_failure(named, "Bad URL",
                               std::string("The redirect target URL could not be parsed: ") +
                                   curl_url_strerror(uc != CURLUE_OK ? uc : CURLUE_NO_HOST));
    }
    named = url_part(target.get(), CURLUPART_URL).value_or(next);
    // Never downgrade: a request that started secure stays secure.
    if (to->scheme != "https" && (https || to->scheme != "http")) {
      return transport_failure(named, "Unknown Scheme",
                               "Protocol \"" + to->scheme + "\" not supported or disabled in libcurl");
    }
    if ((code == 301 || code == 302 || code == 303) && std::string_view(sending.method) == "POST") {
      sending = {"GET", std::nullopt};
    }
    url = std::move(target);
  }
}

}  // namespace

Reply perform(const Request& request) {
  init_curl_with_wiping_memory();
  bool https = false;
  Result<Url> url = usable_url(request.url, https);
  if (!url) return not_sent(request, url.error());
  char error[CURL_ERROR_SIZE] = {};  // outlives the handle, which may write to it until its end
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return not_sent(request, "Network Error: could not create an HTTP client");
  return run(handle.get(), request, std::move(*url), https, error);
}

}  // namespace velmora::http
