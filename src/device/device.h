#pragma once
// This machine in the user's pool: the console's install and uninstall
// scripts, run with live output. Each blocks until the script has ended.

#include <string_view>

#include "base/lines.h"
#include "base/result.h"

namespace velmora {

// How long a script's download may take to connect, and how long it may then
// receive nothing, in seconds: either ends the run as a failed download.
struct FetchLimits {
  int connect_seconds;
  int silent_seconds;
};
// What every run uses: a slow network's connect and its pauses fit well
// within them. (Tests shorten them.)
inline constexpr FetchLimits FETCH_LIMITS{30, 60};

// Runs the console's install script under a pseudo-terminal. Every line goes
// to on_line, the enrollment token masked and HOME shortened, after the
// first line "› preparing install…".
[[nodiscard]] Status run_install(std::string_view base, std::string_view enroll_token, std::string_view name,
                                 const LineSink& on_line, const FetchLimits& limits = FETCH_LIMITS);

// Runs the console's uninstall script; every line goes to on_line, after the
// first line "› stopping and removing the agent…".
[[nodiscard]] Status run_uninstall(std::string_view base, const LineSink& on_line,
                                   const FetchLimits& limits = FETCH_LIMITS);

}  // namespace velmora
