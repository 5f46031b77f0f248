// The application's form of the HTTP client: libcurl comes into the process
// with the first request, which then goes through the module like any other.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/text.h"
#include "console/api.h"
#include "support/local_console.h"

namespace velmora {
namespace {

bool maps_libcurl() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

TEST(LazyHttp, LoadsLibcurlOnTheFirstRequestAndSignsInThroughIt) {
  const std::string email = "ada@example.org", password = "correct horse: battery";
  test::LocalConsole console{{"--account", email + ":" + password}};
  EXPECT_FALSE(maps_libcurl()) << "libcurl is mapped before any request";

  auto token = do_login(console.url, email, password, std::chrono::seconds(30));
  ASSERT_TRUE(token) << token.error();
  EXPECT_FALSE(token->empty());
  EXPECT_TRUE(maps_libcurl());
  EXPECT_EQ(do_login(console.url, email, "wrong", std::chrono::seconds(30)).error(), "Incorrect email or password");
  EXPECT_EQ(percent_encode("my box/ü"), "my%20box%2F%C3%BC");
}

}  // namespace
}  // namespace velmora
