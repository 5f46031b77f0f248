// macOS: the system's script utility gives the child its pseudo-terminal and
// copies what the terminal shows into a pipe.

#include "base/process.h"

namespace velmora {

Result<OutputChild> spawn_on_terminal(SpawnOptions& options) {
  options.argv = script_utility_argv(std::move(options.argv));
  return spawn_on_pipe(options);
}

}  // namespace velmora
