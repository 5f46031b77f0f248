#pragma once
// The parts of the system helpers that differ per platform; each platform's
// source file (os_linux.cpp, os_macos.cpp) is chosen by the build.

#include <sys/stat.h>

#include <chrono>

namespace velmora {

// A file's last modification, from its status.
std::chrono::system_clock::time_point modification_time(const struct stat& info);

}  // namespace velmora
