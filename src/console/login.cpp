/*
 * Signs in on a thread of its own: the request's result either becomes the shared session's token
 * and URL or is reported as a failure, and login_done carries the outcome.
 */
#include "console/login.h"

#include <utility>

#include "base/os.h"
#include "console/api.h"
#include "console/session.h"
#include "shell/app_handle.h"

namespace velmora {

void login(const AppHandle& app, std::string console_url, std::string email, Secret password) {
  // Mutable, because the thread clears and moves from its own captured values.
  spawn_detached(
      [app, console_url = std::move(console_url), email = std::move(email), password = std::move(password)]() mutable {
        Result<Secret> token = do_login(console_url, email, password);
        // The password is not needed past the request.
        password.clear();
        if (!token) {
          (void)emit(app, "login_done", outcome_json(fail(std::move(token.error()))));
          return;
        }
        {
          // Both fields change under one lock, so no reader holding it pairs a new token with the
          // old URL; the scope releases it before login_done goes out.
          SessionCell& cell = session();
          std::lock_guard lock(cell.mutex);
          cell.value.token = std::move(*token);
          cell.value.console_url = std::move(console_url);
        }
        (void)emit(app, "login_done", outcome_json({}));
      });
}

}  // namespace velmora
