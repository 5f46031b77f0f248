#pragma once
// Cutting a child's output into lines as it arrives.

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
struct LineSplitter {
  std::string partial;  // bytes of a line whose LF has not arrived yet
};
void split_lines(LineSplitter& splitter, std::string_view chunk, const LineSink& on_line);
// The last line, which needs no LF.
void end_lines(LineSplitter& splitter, const LineSink& on_line);

// Reads the descriptor through the line buffer until the output ends (EOF, or
// the EIO a pseudo-terminal gives once its last writer is gone) or a read
// fails. Leaves the descriptor open.
void stream_lines(int fd, const LineSink& on_line);

}  // namespace velmora
