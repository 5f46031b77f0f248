#pragma once
// The long commands: each checks and copies what it needs, starts one
// detached thread and returns at once. The thread does the blocking work and
// reports only through events, ending with exactly one *_done.

#include <string>

#include "app/app_handle.h"
#include "base/result.h"
#include "base/secret.h"

namespace velmora {

// Signs in; on success the session holds the token and the URL. Emits login_done.
void login(const AppHandle& app, std::string console_url, std::string email, Secret password);

// "not signed in" without a token; otherwise mints an enrollment token and
// runs the installer with live output on install_log, then add_device_done.
[[nodiscard]] Status add_device(const AppHandle& app, std::string name);

// Takes the node off the account when both are known, then runs the
// uninstaller with live output on remove_log, then remove_device_done. Never fails.
void remove_device(const AppHandle& app);

}  // namespace velmora
