#pragma once
// The command table between the page and the native side, free of any toolkit.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "base/result.h"

namespace velmora {

// Answers one command call of the page on the main thread. `args` is the
// call's argument object, or null when the call carried none. The value is
// the result (null for commands without one); the error is the rejection
// text, for a name that is not a command too.
[[nodiscard]] Result<Json> handle_command(const AppHandle& app, std::string_view name, const Json& args);

// The first steps of a call alone: the string arguments decoded by the
// command's keys, in the order of its native function, or the rejection text
// for an unknown name or a key that is missing or not a string. Nothing runs.
[[nodiscard]] Result<std::vector<std::string>> decode_args(std::string_view name, const Json& args);

// The rejection text for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

}  // namespace velmora
