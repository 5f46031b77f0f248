// config.yaml's reader does work in proportion to the file, whatever its
// aliases: the bytes it takes from the heap while reading are counted by this
// binary's own operator new, so a reader that copies a value once per alias
// shows here without any clock.

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "support/agent_home.h"

namespace {

std::atomic<bool> COUNTING{false};
std::atomic<std::size_t> TAKEN{0};

void* allocate(std::size_t size) {
  if (COUNTING.load(std::memory_order_relaxed)) TAKEN.fetch_add(size, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace velmora {
namespace {

using test::TempHome;
using test::write_file;

struct Reading {
  AgentConfig config;
  std::size_t taken;
};

Reading read_counted(const std::filesystem::path& agent) {
  TAKEN = 0;
  COUNTING = true;
  AgentConfig config = read_agent_config(agent);
  COUNTING = false;
  return {std::move(config), TAKEN.load()};
}

// `count` aliases of the anchor `name`, as one flow sequence: "[*s,*s,…]".
std::string aliases(const std::string& name, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i == 0 ? "*" : ",*") + name;
  return text + "]";
}

TEST(AgentConfig, ReadingTakesMemoryInProportionToTheFileWhateverItsAliases) {
  const std::string big(512 * 1024, 'x');
  struct Row {
    std::string name;
    std::string yaml;
    std::optional<std::string> node_id;
    std::optional<std::string> console_url;
  };
  const Row rows[] = {
      {"a 512 KB string named by 170,000 aliases",
       "s: &s \"" + big + "\"\nnode_id: n-1\nconsole_url: https://c.example\nx: " + aliases("s", 170'000) + "\n", "n-1",
       "https://c.example"},
      {"the same, node_id one of the aliases",
       "s: &s \"" + big + "\"\nconsole_url: https://c.example\nx: " + aliases("s", 170'000) + "\nnode_id: *s\n", big,
       "https://c.example"},
      {"the aliases as the values of other keys",
       [&] {
         std::string text = "s: &s " + big + "\n";
         for (int i = 0; i < 40'000; ++i) text += "k" + std::to_string(i) + ": *s\n";
         return text + "node_id: n-2\n";
       }(),
       "n-2", std::nullopt},
      {"a string anchored in a nested collection, named by aliases in another",
       "a: {b: [&s '" + big + "']}\nc: {d: " + aliases("s", 150'000) + "}\nnode_id: n-3\n", "n-3", std::nullopt},
  };
  for (const Row& row : rows) {
    ASSERT_LE(row.yaml.size(), MAX_HOME_FILE_SIZE) << row.name;
    TempHome home;
    write_file(home.agent() / "config.yaml", row.yaml);
    const Reading read = read_counted(home.agent());
    EXPECT_EQ(read.config.node_id, row.node_id) << row.name;
    EXPECT_EQ(read.config.console_url, row.console_url) << row.name;
    // The file's buffer as it grows while read (three times its size at
    // most), the one long value given, and little besides.
    const std::size_t given = read.config.node_id ? read.config.node_id->size() : 0;
    EXPECT_LE(read.taken, 4 * row.yaml.size() + given + 64 * 1024)
        << row.name << ": " << read.taken << " bytes taken to read " << row.yaml.size();
  }
}

}  // namespace
}  // namespace velmora
