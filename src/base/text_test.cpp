// Percent-encoding a URL part: a pure function over the bytes, whose output
// the console's own tests check against libcurl's.

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/text.h"

namespace velmora {
namespace {

TEST(PercentEncode, KeepsUnreservedAsciiAndEncodesEveryOtherByteInUppercase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"my box", "my%20box"},
      {"a/b", "a%2Fb"},
      {"grün", "gr%C3%BCn"},
      {"a+b=c&d?e#f%", "a%2Bb%3Dc%26d%3Fe%23f%25"},
      {"\"$'\\", "%22%24%27%5C"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"日", "%E6%97%A5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
  // Only the view's own bytes, even where more text follows it in memory.
  const std::string_view text = "ab c";
  EXPECT_EQ(percent_encode(text.substr(0, 0)), "");
  EXPECT_EQ(percent_encode(text.substr(0, 1)), "a");
}

}  // namespace
}  // namespace velmora
