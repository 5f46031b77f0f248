#pragma once
// The parts of the system helpers that differ per platform; each platform's
// source file (os_linux.cpp, os_macos.cpp) is chosen by the build.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>

namespace velmora {

// A file's last modification, from its status.
std::chrono::system_clock::time_point modification_time(const struct stat& info);

// The usable size of a block that malloc gave out.
std::size_t heap_block_size(void* block);

// Gives the pages of the calling thread's stack that lie wholly below
// `address` back to the system: what they held is gone, and they come back
// empty when the stack grows into them again.
void discard_stack_below(const char* address);

}  // namespace velmora
