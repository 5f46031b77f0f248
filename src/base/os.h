#pragma once
// Small operating-system helpers shared by every subsystem.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// "{description} (os error {n})", the form every text taken from the system has.
std::string os_error_text(int err);

// The user's home directory: HOME when set and not empty, else the account
// database, else the empty path.
std::filesystem::path home_dir();

// Whole-file read; the error is the system's text. Files are opened close-on-exec.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Starts a detached thread. A thread that cannot be started ends the process
// with "failed to spawn thread", as nothing could report the job's outcome.
void spawn_detached(std::function<void()> job);

}  // namespace velmora
