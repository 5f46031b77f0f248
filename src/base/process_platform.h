#pragma once
// The parts of starting a child that differ per platform; each platform's
// source file (process_linux.cpp, process_macos.cpp) is chosen by the build.

#include <spawn.h>

#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace velmora {

// A pipe whose two ends are close-on-exec; the error is the system's text.
// Atomic where pipe2 exists, so no child started meanwhile inherits an end.
[[nodiscard]] Status open_pipe(OwnedFd& read_end, OwnedFd& write_end);

// The spawn flag that starts the child in a session of its own.
short new_session_flag();

// Makes every descriptor past the standard three absent in the child, by a
// file action or by a spawn flag, which is returned (or 0).
short close_other_descriptors(posix_spawn_file_actions_t& actions);

// Makes the child start in the directory.
void change_directory(posix_spawn_file_actions_t& actions, const std::string& dir);

}  // namespace velmora
