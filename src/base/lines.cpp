#include "base/lines.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"

namespace velmora {

namespace {

void hand_over(std::string&& line, const LineSink& on_line) {
  if (line.ends_with('\r')) line.pop_back();
  repair_utf8(line);
  on_line(std::move(line));
}

}  // namespace

void split_lines(LineSplitter& splitter, std::string_view chunk, const LineSink& on_line) {
  for (size_t lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
    if (splitter.partial.empty()) {
      hand_over(std::string(chunk.substr(0, lf)), on_line);
    } else {
      splitter.partial.append(chunk.substr(0, lf));
      hand_over(std::exchange(splitter.partial, {}), on_line);
    }
    chunk.remove_prefix(lf + 1);
  }
  splitter.partial.append(chunk);
}

void end_lines(LineSplitter& splitter, const LineSink& on_line) {
  if (splitter.partial.empty()) return;
  // The last line keeps a final CR: no LF followed it.
  std::string line = std::exchange(splitter.partial, {});
  repair_utf8(line);
  on_line(std::move(line));
}

void stream_lines(int fd, const LineSink& on_line) {
  LineSplitter splitter;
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
    return;
  }
}

}  // namespace velmora
