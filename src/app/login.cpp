// Signing in: one request on its own thread, the token into the session.

#include "app/jobs.h"

#include <utility>

#include "app/events.h"
#include "app/session.h"
#include "base/os.h"
#include "console/api.h"

namespace velmora {

void login(const AppHandle& app, std::string console_url, std::string email, Secret password) {
  spawn_detached(
      [app, console_url = std::move(console_url), email = std::move(email), password = std::move(password)]() mutable {
        Result<Secret> token = do_login(console_url, email, password);
        // The password is not needed past the request.
        password.clear();
        if (!token) {
          (void)emit(app, LOGIN_DONE, outcome_json(fail(std::move(token.error()))));
          return;
        }
        {
          SessionCell& cell = session();
          std::lock_guard lock(cell.mutex);
          cell.value.token = std::move(*token);
          cell.value.console_url = std::move(console_url);
        }
        (void)emit(app, LOGIN_DONE, outcome_json({}));
      });
}

}  // namespace velmora
