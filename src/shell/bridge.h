#pragma once
// The command table between the page and the native side, free of any toolkit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/app_handle.h"

namespace velmora {

// Answers one command call of the page. `args` is the call's argument object,
// or null when the call carried none. The value is the result as JSON text
// ("null" for commands without a value); the error is the rejection text.
// Returns nullopt when the name is not a command: the shell then rejects the
// call with unknown_command_text.
[[nodiscard]] std::optional<Result<std::string>> handle_command(const AppHandle& app, std::string_view name,
                                                                const nlohmann::json& args);

// The first steps of a call alone: the string arguments decoded by the
// command's keys, in the order of its native function, or the rejection text
// for a key that is missing or not a string. nullopt when the name is not a
// command. Nothing runs.
[[nodiscard]] std::optional<Result<std::vector<std::string>>> decode_args(std::string_view name,
                                                                          const nlohmann::json& args);

// The shell's own rejection text for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

}  // namespace velmora
