#pragma once
// The console's HTTPS JSON API: three blocking requests, each on a fresh client.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace velmora {

inline constexpr std::chrono::milliseconds LOGIN_LIMIT{25'000};
inline constexpr std::chrono::milliseconds MINT_LIMIT{25'000};
inline constexpr std::chrono::milliseconds DECOMMISSION_LIMIT{60'000};

// The access token, or the text to show. The copies of the password and of the
// tokens that these requests make, libcurl's and OpenSSL's buffers included,
// are wiped when they are let go; the one exception is the JSON reader's
// scratch text of the token it reads (see token_member).
[[nodiscard]] Result<Secret> do_login(std::string_view base, std::string_view email, std::string_view password,
                                      std::chrono::milliseconds limit = LOGIN_LIMIT);

// The enrollment token for a node about to be installed.
[[nodiscard]] Result<Secret> do_mint(std::string_view base, std::string_view token, std::string_view node_name,
                                     std::chrono::milliseconds limit = MINT_LIMIT);

// Removes the node from the account; 404 counts as removed.
[[nodiscard]] Status do_decommission(std::string_view base, std::string_view token, std::string_view node_id,
                                     std::chrono::milliseconds limit = DECOMMISSION_LIMIT);

}  // namespace velmora
