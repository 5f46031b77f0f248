// Cutting output into lines: the same lines wherever the chunks are cut, and
// from a descriptor to its end; bytes that are not UTF-8 repaired, not fatal.

#include "base/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;

// An input and the lines it must give, used both for cutting in chunks and for reading from a
// descriptor.
struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

// Longer than two read buffers (2 × 8192 = 16384), so streaming it takes at least three reads and
// the line has to be joined from parts.
const std::string LONG_LINE(20'000, 'x');

// An ill-formed sequence never swallows the LF after it: "\xe2\x82\n" gives one line holding a
// single U+FFFD, and the next line starts clean.
std::vector<SplitCase> split_cases() {
  return {
      {"lf", "one\ntwo\n", {"one", "two"}},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
      {"only one cr dropped", "a\r\r\n", {"a\r"}},
      {"cr in the middle stays", "50%\r100%\n", {"50%\r100%"}},
      {"empty lines", "\n\nx\n\n", {"", "", "x", ""}},
      {"no final lf", "a\nb", {"a", "b"}},
      {"cr without lf at the end stays", "a\r", {"a\r"}},
      {"nothing", "", {}},
      {"long line", LONG_LINE + "\nend", {LONG_LINE, "end"}},
      {"multi-byte characters", "é ‹token› —\n", {"é ‹token› —"}},
      {"a stray byte is replaced and the stream goes on", "ok\nbad \xff\nnext\n", {"ok", "bad \uFFFD", "next"}},
      {"a Latin-1 file name", "x caf\xe9.txt\r\nnext\n", {"x caf\uFFFD.txt", "next"}},
      {"truncated sequence in the last line", "ok\n\xc3", {"ok", "\uFFFD"}},
      {"a cut sequence before the line end is one replacement", "\xe2\x82\n\xf0\x9f\x98x\n", {"\uFFFD", "\uFFFDx"}},
      {"overlong form", "ok\n\xc0\xaf\nnext\n", {"ok", "\uFFFD\uFFFD", "next"}},
  };
}

// Feeds the input cut at the given offsets, which must ascend and stay within the input, since cut
// - from is unsigned. A cut at 0 or at the end makes an empty chunk, which must change nothing.
std::vector<std::string> split_in_chunks(std::string_view input, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  LineSplitter splitter;
  // Taking a single argument makes this fit LineSink only, which picks that overload of
  // split_lines and end_lines.
  auto sink = [&](std::string_view line) { out.emplace_back(line); };
  size_t from = 0;
  for (size_t cut : cuts) {
    (void)split_lines(splitter, input.substr(from, cut - from), sink);
    from = cut;
  }
  (void)split_lines(splitter, input.substr(from), sink);
  // Hands over what follows the last LF; after an input that ends in LF nothing is left and no
  // line is added.
  end_lines(splitter, sink);
  return out;
}

TEST(LineSplitting, GivesTheSameLinesWhereverTheChunksAreCut) {
  for (const auto& c : split_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> cuts;
    // Short inputs are cut at every offset, so between a CR and its LF and inside each multi-byte
    // character too. For the long one that would be some 20,000 runs, so it is cut near its ends
    // and around the buffer size.
    if (c.input.size() <= 64) {
      for (size_t i = 0; i <= c.input.size(); ++i) cuts.push_back(i);
    } else {
      cuts = {1, LINE_BUFFER_SIZE - 1, LINE_BUFFER_SIZE, LINE_BUFFER_SIZE + 1, c.input.size() - 1};
    }
    EXPECT_EQ(split_in_chunks(c.input, {}), c.lines) << "one chunk";
    for (size_t cut : cuts) EXPECT_EQ(split_in_chunks(c.input, {cut}), c.lines) << "cut at " << cut;
    if (c.input.size() <= 64) {
      // With one byte a chunk, every non-empty line is gathered in partial and none is handed over
      // straight from a chunk.
      std::vector<size_t> every_byte;
      for (size_t i = 1; i < c.input.size(); ++i) every_byte.push_back(i);
      EXPECT_EQ(split_in_chunks(c.input, every_byte), c.lines) << "byte by byte";
    }
  }
}

// A splitter that keeps only the first bytes of a line: the rest is counted,
// the line's own CR LF is not, and a character is never cut in two.
TEST(LineSplitting, KeepsTheFirstBytesOfALongLineAndCountsTheRest) {
  // Each expected line is paired with the count of its bytes that were not kept.
  struct KeepCase {
    const char* name;
    size_t keep;
    std::string input;
    std::vector<std::pair<std::string, uint64_t>> lines;
  };
  // Traced for "abcdefg\r\n" with keep 4: "abcd" is kept and "efg\r" counted as 4, then the CR
  // before the LF is taken off, leaving 3. For "aé\n" with keep 2, the limit falls inside é: its
  // first byte is kept at first and its second counted, then the first is removed and counted as
  // well, giving "a" and 2.
  const KeepCase cases[] = {
      {"short lines whole", 4, "abcd\nab\r\n", {{"abcd", 0}, {"ab", 0}}},
      {"long line cut", 4, "abcdefg\nhi\n", {{"abcd", 3}, {"hi", 0}}},
      {"its CR LF not counted", 4, "abcdefg\r\n", {{"abcd", 3}}},
      {"only the CR past the limit", 4, "abcd\r\n", {{"abcd", 0}}},
      {"a kept CR before the dropped CR stays", 2, "a\r\r\n", {{"a\r", 0}}},
      {"a CR in the middle is counted", 2, "ab\rc\n", {{"ab", 2}}},
      {"the last line without LF keeps its CR in the count", 2, "abc\r", {{"ab", 2}}},
      {"a character across the limit goes to the count", 2, "aé\n", {{"a", 2}}},
      {"a whole character at the limit stays", 3, "aéz\n", {{"aé", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk sizes run from one byte to the whole input, so the limit is met both within one chunk
    // and across several.
    for (size_t chunk = 1; chunk <= c.input.size(); ++chunk) {
      LineSplitter splitter;
      // Set before the first chunk, since the limit is applied as bytes come in.
      splitter.keep = c.keep;
      std::vector<std::pair<std::string, uint64_t>> lines;
      const KeptLineSink sink = [&](std::string&& line, uint64_t dropped) { lines.emplace_back(line, dropped); };
      // substr shortens the last piece when the size doesn't divide evenly; the temporary string
      // lives until the call returns, which is as long as the splitter looks at it.
      for (size_t at = 0; at < c.input.size(); at += chunk) split_lines(splitter, c.input.substr(at, chunk), sink);
      end_lines(splitter, sink);
      EXPECT_EQ(lines, c.lines) << "chunks of " << chunk;
    }
  }
}

TEST(LineSplitting, StreamsADescriptorToItsEnd) {
  TempDir dir;
  for (const auto& c : split_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / "output";
    write_file(file, c.input);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> lines;
    // No end_lines call is needed: stream_lines makes it at the end of the file, so a last line
    // without LF arrives too. It leaves the descriptor open, hence the close after it.
    stream_lines(fd, [&](std::string_view line) { lines.emplace_back(line); });
    ::close(fd);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Utf8Repair, EachIllFormedPartBecomesOneReplacementCharacter) {
  // A sequence cut short gives one replacement for all its bytes, while bytes that can't begin a
  // valid sequence together give one each: "\xe2\x82" becomes one, "\xe0\x80\xaf" three. The
  // string with a NUL is built with its length, as a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"é ‹token› — 𝄞", "é ‹token› — 𝄞"},
      {"caf\xe9", "caf\uFFFD"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"\x80x", "\uFFFDx"},
      {"\xc3", "\uFFFD"},
      {"\xe2\x82", "\uFFFD"},  // a 3-byte sequence cut short
      {"\xe2\x82\xe2\x82\xac", "\uFFFD€"},
      {"\xf0\x9f\x98", "\uFFFD"},    // a 4-byte sequence cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},  // overlong
      {"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xf5", "\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, repaired] : cases) {
    // The copying and the in-place repair must agree on every case.
    EXPECT_EQ(lossy_utf8(bytes), repaired) << bytes;
    std::string in_place = bytes;
    repair_utf8(in_place);
    EXPECT_EQ(in_place, repaired) << bytes;
    EXPECT_TRUE(is_utf8(repaired));
    // Text counts as UTF-8 exactly when repairing it changes nothing.
    EXPECT_EQ(is_utf8(bytes), bytes == repaired) << bytes;
  }
}

}  // namespace
}  // namespace velmora
