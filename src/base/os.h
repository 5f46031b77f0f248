#pragma once
// Small operating-system helpers shared by every subsystem.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstddef>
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

// The path of a file at `relative` from the folder of this process's
// executable (the same place in the build tree and in an installed system);
// empty when the executable cannot be found.
std::string beside_executable(std::string_view relative);

// A regular file's bytes and the time it was last written.
struct FileContents {
  std::string bytes;
  std::chrono::system_clock::time_point modified;
};

enum class Links { follow, refuse };

// Reads a regular file whole. Opening never waits (a FIFO or a device at the
// path is refused, never read), nothing larger than max_size is read, and with
// Links::refuse a symbolic link at the path is an error too. The error is the
// system's text or "not a regular file" / "larger than {max_size} bytes".
[[nodiscard]] Result<FileContents> read_regular_file(const std::filesystem::path& path, size_t max_size, Links links);

// When the process started, by the system clock; nothing when no such process
// is visible or the system does not say. One source file per platform.
std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);

// Certificate authorities that the application's requests, and the install
// script's download, trust instead of the system's, as OpenSSL's own tools
// allow: SSL_CERT_FILE and SSL_CERT_DIR, each when set and not empty. Inline:
// the HTTP client's module carries its own copy, linking nothing of ours.
struct TrustedAuthorities {
  std::string file;
  std::string dir;
};
inline TrustedAuthorities trusted_authorities() {
  TrustedAuthorities trust;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) trust.file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr) trust.dir = dir;
  return trust;
}

// Starts a detached thread. A thread that cannot be started ends the process
// with "failed to spawn thread", as nothing could report the job's outcome.
void spawn_detached(std::move_only_function<void()> job);

}  // namespace velmora
