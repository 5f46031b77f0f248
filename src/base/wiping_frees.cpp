// The program's operator new and delete, which WipingFrees needs. On their
// own here, so that a program with operators of its own (a test that watches
// what is given back) takes none of these, and the linker takes them into any
// other program that uses new.

#include <cstdlib>
#include <new>

#include "base/os_platform.h"
#include "base/secret.h"

// The C++ library's own, malloc and free, but for the wipe while a
// WipingFrees lives on the thread. Only the program can replace them, and it
// does so for every library in it. The library's nothrow forms call these;
// its aligned forms stay its own, paired among themselves.
namespace {

void give_back(void* block) noexcept {
  if (block != nullptr && velmora::WIPING_FREES) velmora::wipe_bytes(block, velmora::heap_block_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (void* block = std::malloc(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { give_back(block); }
void operator delete[](void* block) noexcept { give_back(block); }
void operator delete(void* block, std::size_t) noexcept { give_back(block); }
void operator delete[](void* block, std::size_t) noexcept { give_back(block); }
