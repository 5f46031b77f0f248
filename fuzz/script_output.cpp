// The install run's output path: a byte stream cut into chunks at arbitrary
// places, split into lines, and each line masked before it is shown. The
// enrollment token must never reach a shown line, whatever the chunking.

#include <string>
#include <vector>

#include "base/lines.h"
#include "base/text.h"
#include "device/runner.h"
#include "fuzz_support.h"

namespace {

using velmora::fuzz::InputReader;

// Tokens are what a console mints: URL-safe base64 text, never shorter than
// this. (A token such as "~" or "token" would be indistinguishable from the
// masks themselves.)
constexpr size_t MIN_TOKEN = 8;
constexpr std::string_view TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The raw lines of the whole stream at once: LF ends a line and one CR
// before it goes too; the last line needs no LF.
std::vector<std::string> model_raw_lines(std::string_view stream) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const size_t lf = stream.find('\n');
    std::string_view line = stream.substr(0, lf);
    const bool complete = lf != std::string_view::npos;
    stream.remove_prefix(complete ? lf + 1 : stream.size());
    if (complete && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

// The splitter's lines with the stream fed in chunks of the sizes given,
// round and round; one chunk when there are none.
std::vector<std::string> split(std::string_view stream, std::string_view chunk_sizes) {
  velmora::LineSplitter splitter;
  std::vector<std::string> lines;
  const velmora::LineSink keep = [&](auto&& line) { lines.emplace_back(line); };
  for (size_t at = 0, k = 0; at < stream.size(); ++k) {
    const size_t n = chunk_sizes.empty() ? stream.size()
                                         : 1 + static_cast<uint8_t>(chunk_sizes[k % chunk_sizes.size()]);
    (void)velmora::split_lines(splitter, stream.substr(at, n), keep);
    at += n;
  }
  velmora::end_lines(splitter, keep);
  return lines;
}

std::string model_replace(std::string text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  out.append(text, from);
  return out;
}

std::string model_mask(std::string_view line, std::string_view token, std::string_view home) {
  std::string out(line);
  if (!token.empty()) out = model_replace(out, token, "‹token›");
  if (home.size() > 1) out = model_replace(out, home, "~");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  std::string token;
  const size_t token_size = MIN_TOKEN + in.byte() % 33;
  for (char c : in.take(token_size)) token += TOKEN_ALPHABET[static_cast<uint8_t>(c) % TOKEN_ALPHABET.size()];
  if (token.size() < MIN_TOKEN) return 0;
  // HOME as the run reads it: text that is not UTF-8 counts as unset.
  std::string home(in.until('\0'));
  if (!velmora::is_utf8(home)) home.clear();
  std::string_view chunk_sizes = in.take(in.byte());
  const std::string_view stream = in.rest;

  // The lines do not depend on where the chunks were cut, and each is its raw
  // line as UTF-8, repaired where it was not.
  const std::vector<std::string> lines = split(stream, chunk_sizes);
  FUZZ_CHECK(lines == split(stream, {}));
  const std::vector<std::string> raw = model_raw_lines(stream);
  FUZZ_CHECK(lines.size() == raw.size());
  bool all_utf8 = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(velmora::fuzz::model_is_utf8(lines[i]));
    FUZZ_CHECK(velmora::fuzz::is_repair_of(raw[i], lines[i]));
  }
  for (const std::string& line : raw) all_utf8 = all_utf8 && velmora::fuzz::model_is_utf8(line);
  if (all_utf8) FUZZ_CHECK(lines == raw);

  for (const std::string& line : lines) {
    const std::string shown = velmora::mask_line(std::string(line), token, home);
    FUZZ_CHECK(shown.find(token) == std::string::npos);
    FUZZ_CHECK(shown == model_mask(line, token, home));
    FUZZ_CHECK(velmora::is_utf8(shown));
  }
  return 0;
}
