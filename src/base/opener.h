#pragma once
// The system's URL opener.

#include <string_view>

#include "base/result.h"

namespace velmora {

// Hands the URL to the system's opener without waiting for it.
[[nodiscard]] Status open_url(std::string_view url);

// The platform's URL opener; each platform's opener_<os>.cpp names it.
std::string_view system_opener();

}  // namespace velmora
