#include "console/login.h"

#include "shell/bridge.h"

namespace velmora {

void login(const AppHandle& app, std::string, std::string, std::string) {
  (void)emit(app, "login_done", outcome_json(fail("sign-in is not built yet")));
}

}  // namespace velmora
