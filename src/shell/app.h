#pragma once

namespace velmora {

// Runs the application on the calling (main) thread until it ends; the
// process's exit status.
int run_app();

}  // namespace velmora
