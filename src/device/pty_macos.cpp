// macOS: the system's script utility gives the install run its
// pseudo-terminal and copies what the terminal shows into a pipe.

#include "device/runner.h"

namespace velmora {

Result<OutputChild> start_on_terminal(const std::string& shell_text, const EnvAdditions& env) {
  return start_on_pipe(script_install_argv(shell_text), env);
}

}  // namespace velmora
