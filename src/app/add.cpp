// Adding this machine to the user's pool: mint an enrollment token, then run
// the console's installer with it.

#include <mutex>
#include <optional>

#include "app/events.h"
#include "app/jobs.h"
#include "app/session.h"
#include "base/os.h"
#include "console/api.h"
#include "device/device.h"

namespace velmora {

namespace {

// Owns its copies: a sign-out or a new sign-in during the run changes nothing here.
void add_job(const AppHandle& app, const std::string& console_url, const Secret& token, const std::string& name) {
  Result<Secret> enroll_token = do_mint(console_url, token, name);
  if (!enroll_token) {
    (void)emit(app, ADD_DEVICE_DONE, outcome_json(fail(enroll_token.error())));
    return;
  }
  // The name goes on as typed; only the installer's copy loses its double quotes.
  const Status installed = run_install(console_url, *enroll_token, name, lines_to(app, INSTALL_LOG));
  (void)emit(app, ADD_DEVICE_DONE, outcome_json(installed));
}

}  // namespace

Status add_device(const AppHandle& app, std::string name) {
  Secret token;
  std::string console_url;
  {
    SessionCell& cell = session();
    std::lock_guard lock(cell.mutex);
    if (!cell.value.token) return fail("not signed in");
    token = cell.value.token->copy();
    console_url = cell.value.console_url;
  }
  spawn_detached([app, console_url = std::move(console_url), token = std::move(token), name = std::move(name)] {
    add_job(app, console_url, token, name);
  });
  return {};
}

}  // namespace velmora
