// libcurl's own memory, wiped as libcurl gives it back: the buffers it sends
// from and reads into hold the request body with the password, the
// Authorization line and the tokens of the answers. Each block carries its
// size in front, so freeing knows how much to wipe.

#include "console/curl_memory.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/secret.h"

namespace velmora::http {

namespace {

constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t);

void* wiping_malloc(std::size_t size) {
  if (size > SIZE_MAX - BLOCK_HEADER) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + BLOCK_HEADER));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + BLOCK_HEADER;
}

std::size_t block_size(void* data) {
  std::size_t size = 0;
  std::memcpy(&size, static_cast<unsigned char*>(data) - BLOCK_HEADER, sizeof size);
  return size;
}

void wiping_free(void* data) {
  if (data == nullptr) return;
  auto* block = static_cast<unsigned char*>(data) - BLOCK_HEADER;
  wipe_bytes(block, block_size(data) + BLOCK_HEADER);
  std::free(block);
}

void* wiping_realloc(void* data, std::size_t size) {
  if (data == nullptr) return wiping_malloc(size);
  void* moved = wiping_malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, data, std::min(size, block_size(data)));
  wiping_free(data);
  return moved;
}

char* wiping_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(wiping_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* data = wiping_malloc(count * size);
  if (data != nullptr) std::memset(data, 0, count * size);
  return data;
}

}  // namespace

void init_curl_with_wiping_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc, wiping_strdup, wiping_calloc);
  });
}

}  // namespace velmora::http
