#pragma once
// The texts of the script runs, kept apart so they can be tested one by one.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os.h"
#include "device/device.h"

namespace velmora {

// The shell text for bash -lc: curl fetches the script at the URL whole and a
// second bash runs it; the standard error of both joins the output, the
// shells' own notices about the pipeline do not.
// The fetch follows the rules of the application's own requests: the user's
// curl configuration is not read, only http and https, no redirect from https
// to http, the same authorities (whatever CURL_CA_BUNDLE says), and the URL is
// never taken for an option. It fails when it cannot connect within the
// limits' connect time or then receives nothing for their silent time.
// A download that fails fails the run, and none of its script runs; once the
// script has run, its own exit status decides (one that exits early still
// succeeds).
std::string fetch_and_run_text(std::string_view url, const TrustedAuthorities& trust = {},
                               const FetchLimits& limits = FETCH_LIMITS);

// What the script's own programs need to trust the same authorities: Debian's
// curl reads CURL_CA_BUNDLE but neither SSL_CERT_FILE nor SSL_CERT_DIR.
std::vector<std::pair<std::string, std::string>> trust_environment(const TrustedAuthorities& trust);

// The name as the installer gets it: every " removed, the rest unchanged.
std::string without_double_quotes(std::string_view name);

// Every occurrence of the (non-empty) token as "‹token›", then HOME as "~"
// when it is longer than one byte. A line with neither comes back without a
// copy.
std::string mask_line(std::string line, std::string_view token, std::string_view home);

// The longest line shown: a script that prints one endless line would
// otherwise grow the application and its page without bound.
inline constexpr size_t MAX_LINE_BYTES = 1024 * 1024;

// The bytes of a line the run reads and holds for a token of this size: the
// first MAX_LINE_BYTES, and enough after them to hold a token that begins
// before the cut, and the rest of a character cut there.
constexpr size_t kept_line_bytes(size_t token_size) { return MAX_LINE_BYTES + token_size + 3; }

// A line as shown: masked as by mask_line; and one longer than MAX_LINE_BYTES,
// or one of which `dropped` bytes were never kept, cut to its first
// MAX_LINE_BYTES and marked "…‹N bytes cut›". The cut falls between
// characters, and a token that straddles it is kept whole, so it is masked
// too and no part of it is shown.
std::string shown_line(std::string line, uint64_t dropped, std::string_view token, std::string_view home);

}  // namespace velmora
