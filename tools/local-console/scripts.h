#pragma once
// The agent's install and uninstall scripts as the console serves them. The
// text {{CONSOLE_URL}} stands for the console's own base URL.

#include <string_view>

namespace velmora::local_console {

extern const std::string_view INSTALL_SH;
extern const std::string_view UNINSTALL_SH;

inline constexpr std::string_view CONSOLE_URL_MARK = "{{CONSOLE_URL}}";

}  // namespace velmora::local_console
