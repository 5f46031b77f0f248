#include "base/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/secret.h"
#include "base/text.h"

namespace velmora {

namespace {

// How many bytes at the end of a cut line begin a character whose other
// bytes were cut off.
size_t cut_character(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Appends without leaving the old bytes in freed memory as the text grows: an
// unfinished install line may hold the enrollment token.
void append_wiping(std::string& text, std::string_view more) {
  if (text.size() + more.size() > text.capacity()) {
    std::string grown;
    grown.reserve(std::max(text.size() + more.size(), 2 * text.capacity()));
    grown.append(text);
    wipe(text);
    text = std::move(grown);
  }
  text.append(more);
}

// The bytes of the unfinished line, kept up to the splitter's limit.
void take(LineSplitter& splitter, std::string_view part) {
  if (part.empty()) return;
  const size_t room = splitter.keep - std::min(splitter.keep, splitter.partial.size());
  if (part.size() <= room) {
    append_wiping(splitter.partial, part);
    return;
  }
  append_wiping(splitter.partial, part.substr(0, room));
  splitter.dropped += part.size() - room;
  splitter.dropped_cr = part.back() == '\r';
}

// `ended`: the line ended at an LF, so one CR before it goes.
void hand_over(LineSplitter& splitter, std::string&& line, bool ended, const KeptLineSink& on_line) {
  uint64_t dropped = std::exchange(splitter.dropped, 0);
  if (ended && dropped > 0) {
    if (splitter.dropped_cr) --dropped;
  } else if (ended && line.ends_with('\r')) {
    line.pop_back();
  }
  if (dropped > 0) {
    const size_t partial = cut_character(line);
    wipe_bytes(line.data() + line.size() - partial, partial);
    line.erase(line.size() - partial);
    dropped += partial;
  }
  repair_utf8(line);
  on_line(std::move(line), dropped);
}

}  // namespace

void split_lines(LineSplitter& splitter, std::string_view chunk, const KeptLineSink& on_line) {
  for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
    if (splitter.partial.empty() && lf <= splitter.keep) {
      hand_over(splitter, std::string(chunk.substr(0, lf)), true, on_line);
    } else {
      take(splitter, chunk.substr(0, lf));
      hand_over(splitter, std::exchange(splitter.partial, {}), true, on_line);
    }
    chunk.remove_prefix(lf + 1);
  }
  take(splitter, chunk);
}

void split_lines(LineSplitter& splitter, std::string_view chunk, const LineSink& on_line) {
  split_lines(splitter, chunk, [&](std::string&& line, uint64_t) { on_line(std::move(line)); });
}

void end_lines(LineSplitter& splitter, const KeptLineSink& on_line) {
  if (splitter.partial.empty() && splitter.dropped == 0) return;
  // The last line keeps a final CR: no LF followed it.
  hand_over(splitter, std::exchange(splitter.partial, {}), false, on_line);
}

void end_lines(LineSplitter& splitter, const LineSink& on_line) {
  end_lines(splitter, [&](std::string&& line, uint64_t) { on_line(std::move(line)); });
}

void stream_lines(int fd, size_t keep, const KeptLineSink& on_line) {
  LineSplitter splitter;
  splitter.keep = keep;
  char buffer[LINE_BUFFER_SIZE];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      split_lines(splitter, std::string_view(buffer, static_cast<size_t>(n)), on_line);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO is how a pseudo-terminal's master says that the output has ended;
    // any other failure leaves the unfinished line unread.
    if (n == 0 || errno == EIO) end_lines(splitter, on_line);
    // What was read last stays on this thread's stack otherwise, unmasked,
    // and an unfinished line left unread in freed memory.
    wipe_bytes(buffer, sizeof buffer);
    wipe(splitter.partial);
    return;
  }
}

void stream_lines(int fd, const LineSink& on_line) {
  stream_lines(fd, SIZE_MAX, [&](std::string&& line, uint64_t) { on_line(std::move(line)); });
}

}  // namespace velmora
