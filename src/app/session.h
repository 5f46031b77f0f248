#pragma once
// The signed-in state: one per process, in memory only.

#include <mutex>
#include <optional>
#include <string>

#include "base/secret.h"

namespace velmora {

struct Session {
  // The console base URL exactly as the last successful sign-in received it.
  std::string console_url;
  // The access token; present means signed in (an empty token included).
  // Wiped when it is replaced or forgotten.
  std::optional<Secret> token;
};

// The one Session and the mutex guarding it. Hold the lock only while copying
// fields in or out: no request, file access, process start or emit under it.
struct SessionCell {
  std::mutex mutex;
  Session value;
};

// The cell, created on first use from any thread. It lives until the process
// ends (detached jobs may still hold it), so it is never destroyed.
SessionCell& session();

// The cell if it has been created, without creating it.
SessionCell* session_if_created();

// Whether a token is held; false while the session does not exist.
bool signed_in();

// Forgets the token; console_url stays. Creates nothing.
void logout();

}  // namespace velmora
