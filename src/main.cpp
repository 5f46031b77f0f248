#include "shell/app.h"
#include "shell/command_line.h"

int main(int argc, char** argv) {
  // Options are answered before the toolkit opens a display or the session bus.
  const velmora::CommandLine line = velmora::read_command_line({argv + (argc > 0 ? 1 : 0), argv + argc});
  if (const auto status = velmora::answer_command_line(line, stdout, stderr)) return *status;
  return velmora::run_app();
}
