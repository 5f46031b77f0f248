#pragma once
// The pieces of the script runner, kept apart so they can be tested one by one.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora {

// Size of the buffer the output is read through.
inline constexpr size_t LINE_BUFFER_SIZE = 8 * 1024;

// The text in single quotes for bash, so that it stays one literal word;
// a ' inside becomes '\''.
std::string single_quoted(std::string_view text);

// Certificate authorities that the application's own requests trust instead
// of the system's: SSL_CERT_FILE and SSL_CERT_DIR, each when set and not empty.
struct TrustedAuthorities {
  std::string file;
  std::string dir;
};
TrustedAuthorities trusted_authorities();

// The shell text for bash -lc: curl fetches the script at the URL and a second
// bash runs it, with the group's standard error joined to its standard output.
// The fetch follows the rules of the application's own requests: the user's
// curl configuration is not read, only http and https, no redirect from https
// to http, the same authorities, and the URL is never taken for an option.
// Once the second bash has ended, the rest of the script is read and dropped,
// so curl's status tells only whether the download itself failed; the run
// fails when either failed (a script that exits early still succeeds).
std::string fetch_and_run_text(std::string_view url, const TrustedAuthorities& trust = {});

// What the script's own programs need to trust the same authorities: Debian's
// curl reads CURL_CA_BUNDLE but neither SSL_CERT_FILE nor SSL_CERT_DIR.
std::vector<std::pair<std::string, std::string>> trust_environment(const TrustedAuthorities& trust);

// The name as the installer gets it: every " removed, the rest unchanged.
std::string without_double_quotes(std::string_view name);

// Every occurrence of the (non-empty) token as "‹token›", then HOME as "~"
// when it is longer than one byte. A line with neither comes back without a
// copy.
std::string mask_line(std::string line, std::string_view token, std::string_view home);

// Cuts a byte stream that arrives in chunks of any size into lines: LF ends a
// line, one CR before it is dropped, other CRs stay. Bytes that are not UTF-8
// become U+FFFD, line by line, so the lines are the same wherever the chunks
// are cut. Each line is handed over as a string the sink may keep, so a
// giant line is never copied on its way out.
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

// A started child whose output is read from `output_fd` (owned by the caller).
struct OutputChild {
  pid_t pid = -1;
  int output_fd = -1;
};

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// Starts the child with a pipe as its standard output and the null device as
// its standard error; standard input inherited. The error is the system's text.
[[nodiscard]] Result<OutputChild> start_on_pipe(const std::vector<std::string>& argv, const EnvAdditions& env);

// `script -q /dev/null bash -lc TEXT`: where the system's script utility takes
// the command as separate arguments (macOS), it gives the install run its
// pseudo-terminal.
std::vector<std::string> script_install_argv(std::string_view shell_text);

// Starts `bash -lc TEXT` with a pseudo-terminal as its standard output, so
// that the programs it runs write line by line; standard input inherited,
// standard error to the null device. Chosen per platform by the build. The
// error is the system's text for what failed, exec included.
[[nodiscard]] Result<OutputChild> start_on_terminal(const std::string& shell_text, const EnvAdditions& env);

}  // namespace velmora
