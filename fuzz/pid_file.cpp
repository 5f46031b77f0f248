// Pid files as the status check and stop read them: any bytes in the file,
// read through the real reader, against an independent reading of the format
// for files whose text is ASCII.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/agent.h"
#include "fuzz_support.h"

namespace {

// A regular file in a directory of its own, written afresh for every input:
// the reader takes only regular files, as the application writes them.
const std::filesystem::path& pid_path() {
  static const std::filesystem::path path = velmora::fuzz::scratch_dir() / "agent.pid";
  return path;
}

void write_pid_file(std::string_view text) {
  const int fd = ::open(pid_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

// White space, then an optional sign and digits fitting 32 signed bits, then
// white space; only values above zero name a process.
std::optional<int32_t> model_pid(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(SPACE) - first + 1);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const size_t nonzero = s.find_first_not_of('0');
  s = nonzero == std::string_view::npos ? std::string_view("0") : s.substr(nonzero);
  if (s.size() > 10) return std::nullopt;
  const long long value = (negative ? -1 : 1) * std::stoll(std::string(s));
  if (value <= 0 || value > 2147483647LL) return std::nullopt;
  return static_cast<int32_t>(value);
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  write_pid_file(text);
  const std::optional<int32_t> pid = velmora::read_pid(pid_path());
  // A file that is not UTF-8 holds no pid; the rest is the parser's reading.
  FUZZ_CHECK(pid == (velmora::fuzz::model_is_utf8(text) ? velmora::parse_pid(text) : std::nullopt));
  if (ascii(text)) FUZZ_CHECK(pid == model_pid(text));
  // Whatever else it holds, a pid read is a process id as kill takes it.
  if (pid) FUZZ_CHECK(*pid > 0 && text.find(std::to_string(*pid)) != std::string_view::npos);
  return 0;
}
