// Secrets are wiped when they are let go: every release of a Secret's bytes
// and every buffer a WipedString grows out of is checked at the moment it goes
// back to the heap, by this binary's own operator delete.

#include "base/secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>

namespace {

// The one block being watched, and what it held when it was given back.
std::atomic<const void*> WATCHED{nullptr};
std::size_t WATCHED_SIZE = 0;
enum class Released { not_yet, wiped, not_wiped };
std::atomic<Released> RELEASED{Released::not_yet};

// Runs inside operator delete before the free, while the block can still be read. Only a block's
// start address matches, so watch() must be given a pointer that operator new returned. The watch
// ends with the first match, so a later block reusing the address cannot change the verdict.
void note_release(void* block) {
  if (block == nullptr || block != WATCHED.load()) return;
  const auto* bytes = static_cast<const unsigned char*>(block);
  bool zero = true;
  for (std::size_t i = 0; i < WATCHED_SIZE; ++i) zero = zero && bytes[i] == 0;
  RELEASED = zero ? Released::wiped : Released::not_wiped;
  WATCHED = nullptr;
}

// malloc(0) may return null, so one byte is asked for instead and null can only mean failure.
void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Plain, sized and array forms are all replaced, since which one runs depends on the type and the
// compiler; each checks before freeing.
void operator delete(void* block) noexcept {
  note_release(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  note_release(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  note_release(block);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  note_release(block);
  std::free(block);
}

namespace velmora {
namespace {

// At 68 characters it outgrows a string's in-place buffer, so data() is the start of a heap block
// that note_release can match.
const std::string TOKEN = "acc-9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Starts over at not_yet, so a block that is never given back fails its case too.
void watch(const void* block, std::size_t size) {
  RELEASED = Released::not_yet;
  WATCHED_SIZE = size;
  WATCHED = block;
}

TEST(Secret, EveryReleaseWipesTheBytes) {
  struct Case {
    const char* what;
    std::function<void()> run;
    Released expected;
  };
  // Each run lets its watched block go by the time it returns, because the loop reads the verdict
  // right after.
  const Case cases[] = {
      {"a plain string is not wiped (the check can fail)",
       [] {
         auto text = std::make_unique<std::string>(TOKEN);
         watch(text->data(), text->size());
       },
       Released::not_wiped},
      {"destroyed",
       [] {
         Secret secret(TOKEN);
         watch(secret.c_str(), secret.size());
       },
       Released::wiped},
      {"cleared",
       [] {
         Secret secret(TOKEN);
         watch(secret.c_str(), secret.size());
         secret.clear();
         EXPECT_TRUE(secret.empty());
       },
       Released::wiped},
      {"replaced by another (a new sign-in)",
       [] {
         std::optional<Secret> token = Secret(TOKEN);
         watch(token->c_str(), token->size());
         token = Secret("acc-next");
       },
       Released::wiped},
      {"forgotten (a sign-out)",
       [] {
         std::optional<Secret> token = Secret(TOKEN);
         watch(token->c_str(), token->size());
         token.reset();
       },
       Released::wiped},
      {"a job's copy, when the job ends",
       [] {
         const Secret held(TOKEN);
         {
           Secret copy = held.copy();
           EXPECT_NE(copy.c_str(), held.c_str());
           watch(copy.c_str(), copy.size());
         }
         // Read here because the next watch() resets the verdict; the case's expected value then
         // judges held, freed as the lambda returns.
         EXPECT_EQ(RELEASED.load(), Released::wiped);
         watch(held.c_str(), held.size());
       },
       Released::wiped},
      {"a growing WipedString leaves its old buffer wiped",
       [] {
         WipedString body;
         body.reserve(TOKEN.size());
         body += TOKEN;
         watch(body.data(), body.size());
         // 272 more characters do not fit the room reserved for 68, so the string moves to a new
         // block and frees the watched one.
         body += std::string(4 * TOKEN.size(), '}');
         EXPECT_EQ(RELEASED.load(), Released::wiped);
         watch(body.data(), body.size());
       },
       Released::wiped},
  };
  for (const Case& c : cases) {
    c.run();
    EXPECT_EQ(RELEASED.load(), c.expected) << c.what;
    WATCHED = nullptr;
  }
}

TEST(Secret, MovingHandsOverTheBufferWithoutACopy) {
  Secret first(TOKEN);
  const char* bytes = first.c_str();
  Secret second = std::move(first);
  EXPECT_EQ(second.c_str(), bytes);
  EXPECT_EQ(second.view(), TOKEN);
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by design
  Secret third;
  third = std::move(second);
  EXPECT_EQ(third.c_str(), bytes);
}

TEST(Secret, TakingWipesTheSourcesWholeBuffer) {
  // The short text sits in the in-place buffer and the token on the heap, so both places are
  // checked.
  for (const std::string& text : {std::string("short pw"), TOKEN}) {
    std::string source = text;
    const std::size_t capacity = source.capacity();
    const char* bytes = source.data();
    Secret secret = Secret::take(source);
    EXPECT_EQ(secret.view(), text);
    EXPECT_TRUE(source.empty());
    // The loop below reads through the old pointer, which is valid only while source keeps that
    // buffer.
    ASSERT_EQ(source.data(), bytes);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(bytes[i], '\0') << text << " at " << i;
  }
}

TEST(Secret, AnEmptySecretIsStillOne) {
  const Secret empty("");
  EXPECT_TRUE(empty.empty());
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_EQ(empty.copy().view(), "");
}

}  // namespace
}  // namespace velmora
