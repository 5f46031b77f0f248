#include "shell/app.h"

namespace velmora {

int run_app() { return 0; }

}  // namespace velmora
