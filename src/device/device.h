#pragma once
// Adding this machine to the pool, removing it, and opening URLs.

#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_handle.h"

namespace velmora {

// Runs the console's install script with live output on install_log.
[[nodiscard]] Status run_install(const AppHandle& app, std::string_view base, std::string_view enroll_token,
                                 std::string_view name);

// Runs the console's uninstall script with live output on remove_log.
[[nodiscard]] Status run_uninstall(const AppHandle& app, std::string_view base);

// "not signed in" without a token; otherwise starts the add job and returns.
[[nodiscard]] Status add_device(const AppHandle& app, std::string name);

// Starts the remove job and returns; never fails.
void remove_device(const AppHandle& app);

// Hands the URL to the system's opener without waiting for it.
[[nodiscard]] Status open_url(std::string_view url);

}  // namespace velmora
