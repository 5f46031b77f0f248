#pragma once
// Text that must not outlive its use: the password, the access token and the
// enrollment token. A Secret owns one heap buffer and wipes it whenever it lets
// it go (destruction, assignment, moving out of it leaves nothing behind), and
// it is never copied behind the caller's back: copy() is the only way.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

// Overwrites the bytes in a way the compiler may not leave out: the empty
// assembly statement after the stores may read the memory, so they stay, as
// in any C library's explicit_bzero, which not every platform has. Inline, so
// the HTTP module can use it without the rest of the base library.
inline void wipe_bytes(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Wipes everything the string's buffer holds, also past its length, and empties it.
inline void wipe(std::string& text) {
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

// While one lives on a thread, every block that thread gives back through
// operator delete is wiped first. For the scratch buffers a library frees
// unwiped on its own: the JSON reader keeps the text of each token it reads,
// a password or a token among them, in a string and a vector of its own.
// (The wiping is done by the program's operator delete, in wiping_frees.cpp.)
inline thread_local bool WIPING_FREES = false;

struct WipingFrees {
  WipingFrees() : outer_(WIPING_FREES) { WIPING_FREES = true; }
  ~WipingFrees() { WIPING_FREES = outer_; }
  WipingFrees(const WipingFrees&) = delete;
  WipingFrees& operator=(const WipingFrees&) = delete;

 private:
  bool outer_;
};

struct Secret {
  Secret() = default;
  // Copies the bytes in; the source is the caller's to wipe.
  explicit Secret(std::string_view text);
  // Copies the bytes in and wipes the source's whole buffer.
  static Secret take(std::string& text);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // A second owner of the same bytes, for a job that must not depend on the first.
  [[nodiscard]] Secret copy() const { return Secret(view()); }
  // Wipes and empties it.
  void clear();

  std::string_view view() const { return {data_ ? data_.get() : "", size_}; }
  operator std::string_view() const { return view(); }
  const char* c_str() const { return data_ ? data_.get() : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::unique_ptr<char[]> data_;  // size_ bytes and a NUL
  std::size_t size_ = 0;
};

// An allocator that wipes every block it gives back: a string or buffer that
// grows through it leaves no copy of its old contents in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// For text that holds a secret while it is built or read: its heap buffers are
// wiped as they are let go. Its in-place buffer for short text is not, so wipe()
// it before it goes.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline void wipe(WipedString& text) {
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

}  // namespace velmora
