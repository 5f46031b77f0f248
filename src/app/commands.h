#pragma once
// The command table between the page and the native side, free of any toolkit.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "base/result.h"

namespace velmora {

// Where a command runs in the window. The main thread also paints the window
// and takes its input, so a command that starts a process or waits for one
// (and reads or writes the agent home as it does) runs on a worker thread and
// is answered from the main loop once done. The others only check and copy
// what they need, start a job thread of their own if any, and return.
enum class Runs { main_thread, worker };

// Where the named command runs; a name that is not in the table is answered
// at once, on the main thread.
[[nodiscard]] Runs runs_on(std::string_view name);

// Answers one command call of the page, on the thread runs_on names. `args`
// is the call's argument object, or null when the call carried none. The
// value is the result (null for commands without one); the error is the
// rejection text, for a name that is not a command too.
[[nodiscard]] Result<Json> handle_command(const AppHandle& app, std::string_view name, const Json& args);

// The first steps of a call alone: the string arguments decoded by the
// command's keys, in the order of its native function, or the rejection text
// for an unknown name or a key that is missing or not a string. Nothing runs.
[[nodiscard]] Result<std::vector<std::string>> decode_args(std::string_view name, const Json& args);

// The rejection text for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

}  // namespace velmora
