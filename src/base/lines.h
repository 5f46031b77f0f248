#pragma once
// Cutting a child's output into lines as it arrives.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Size of the buffer the output is read through.
inline constexpr size_t LINE_BUFFER_SIZE = 8 * 1024;

// Cuts a byte stream that arrives in chunks of any size into lines: LF ends a
// line, one CR before it is dropped, other CRs stay. Bytes that are not UTF-8
// become U+FFFD, line by line, so the lines are the same wherever the chunks
// are cut. Each line is handed over as a string the sink may keep, so a
// giant line is never copied on its way out. Called on the reading thread.
using LineSink = std::function<void(std::string&& line)>;
// The same for a splitter that keeps only the first bytes of a long line:
// `dropped` counts the bytes of the line after them, 0 for a whole line. A
// line that was cut never ends in part of a character.
using KeptLineSink = std::function<void(std::string&& kept, uint64_t dropped)>;
struct LineSplitter {
  std::string partial;  // bytes of a line whose LF has not arrived yet
  // At most this many bytes of one line are held; the rest of the line is
  // only counted, so one endless line costs no more memory than this.
  size_t keep = SIZE_MAX;
  uint64_t dropped = 0;     // bytes of the unfinished line past `keep`
  bool dropped_cr = false;  // the last of them is a CR
};
void split_lines(LineSplitter& splitter, std::string_view chunk, const KeptLineSink& on_line);
void split_lines(LineSplitter& splitter, std::string_view chunk, const LineSink& on_line);
// The last line, which needs no LF.
void end_lines(LineSplitter& splitter, const KeptLineSink& on_line);
void end_lines(LineSplitter& splitter, const LineSink& on_line);

// Reads the descriptor through the line buffer until the output ends (EOF, or
// the EIO a pseudo-terminal gives once its last writer is gone) or a read
// fails. Leaves the descriptor open.
void stream_lines(int fd, const LineSink& on_line);
// The same keeping at most `keep` bytes of each line.
void stream_lines(int fd, size_t keep, const KeptLineSink& on_line);

}  // namespace velmora
