#pragma once
// One result type for everything that can fail: a value, or the text to show.

#include <expected>
#include <string>
#include <utility>

namespace velmora {

template <class T>
using Result = std::expected<T, std::string>;

// Success with no value, or the error text.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velmora
