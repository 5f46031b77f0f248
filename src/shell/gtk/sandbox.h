#pragma once
// The page's web process in WebKit's sandbox (sandbox.cpp).

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "base/fd.h"

namespace velmora::gtk {

struct Shell;

// Whether the page's web process runs in WebKit's sandbox: as the user chose
// in WebKit's own variables, or as a quick try of bwrap says, started before
// the display opens and read just before the first web process is made.
enum class SandboxChoice { probed, user_on, user_off };
struct SandboxProbe {
  SandboxChoice choice = SandboxChoice::probed;
  pid_t pid = -1;  // the bwrap being tried, until its verdict is read
  OwnedFd errors;  // what it writes on standard error
  std::chrono::steady_clock::time_point started;
  std::string why;  // why there is no sandbox, once known
};

// Starts trying bwrap, unless the user decided in WebKit's own variables
// (WEBKIT_FORCE_SANDBOX, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS).
void start_sandbox_probe(Shell& shell);
// Before the context's first web process: turns WebKit's sandbox on with the
// page module's folder in it read-only, or, where bwrap cannot make one, says
// on standard error, in one line, that the page runs unsandboxed and why.
// Never waits longer than the probe's limit.
void confine_web_processes(Shell& shell, WebKitWebContext* context, const std::string& module_dir);

}  // namespace velmora::gtk
