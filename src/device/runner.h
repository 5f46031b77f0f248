#pragma once
// The texts of the script runs, kept apart so they can be tested one by one.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// Certificate authorities that the application's own requests trust instead
// of the system's: SSL_CERT_FILE and SSL_CERT_DIR, each when set and not empty.
struct TrustedAuthorities {
  std::string file;
  std::string dir;
};
TrustedAuthorities trusted_authorities();

// The shell text for bash -lc: curl fetches the script at the URL and a second
// bash runs it, with the group's standard error joined to its standard output.
// The fetch follows the rules of the application's own requests: the user's
// curl configuration is not read, only http and https, no redirect from https
// to http, the same authorities, and the URL is never taken for an option.
// Once the second bash has ended, the rest of the script is read and dropped,
// so curl's status tells only whether the download itself failed; the run
// fails when either failed (a script that exits early still succeeds).
std::string fetch_and_run_text(std::string_view url, const TrustedAuthorities& trust = {});

// What the script's own programs need to trust the same authorities: Debian's
// curl reads CURL_CA_BUNDLE but neither SSL_CERT_FILE nor SSL_CERT_DIR.
std::vector<std::pair<std::string, std::string>> trust_environment(const TrustedAuthorities& trust);

// The name as the installer gets it: every " removed, the rest unchanged.
std::string without_double_quotes(std::string_view name);

// Every occurrence of the (non-empty) token as "‹token›", then HOME as "~"
// when it is longer than one byte. A line with neither comes back without a
// copy.
std::string mask_line(std::string line, std::string_view token, std::string_view home);

}  // namespace velmora
