/*
 * Bytes enter a Secret by copying, move between owners by pointer, and leave through clear(),
 * which wipes the buffer before freeing it.
 */
#include "base/secret.h"

#include <string.h>

#include <cstring>
#include <utility>

namespace velmora {

// make_unique zeroes the array, so its last byte is already the NUL, also for empty text.
Secret::Secret(std::string_view text) : data_(std::make_unique<char[]>(text.size() + 1)), size_(text.size()) {
  if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
}

Secret Secret::take(std::string& text) {
  Secret out(text);
  wipe(text);
  return out;
}

Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() {
  if (data_) wipe_bytes(data_.get(), size_ + 1);
  data_.reset();
  size_ = 0;
}

}  // namespace velmora
