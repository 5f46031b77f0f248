#pragma once

#include <string>

#include "base/secret.h"
#include "shell/app_handle.h"

namespace velmora {

// Starts one detached sign-in thread and returns at once; the thread stores the
// token and URL on success and emits exactly one login_done.
void login(const AppHandle& app, std::string console_url, std::string email, Secret password);

}  // namespace velmora
