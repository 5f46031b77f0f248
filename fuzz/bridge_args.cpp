// The bridge's decoding of a page call: the call's text (the argument
// object's JSON text, a line break, the command's name), exactly as the page
// sends it, checked against the command table written out once more by hand.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "app/call.h"
#include "app/commands.h"

namespace {

using json = velmora::Json;

const std::map<std::string, std::vector<std::string>, std::less<>> KEYS = {
    {"agent_status", {}},  {"agent_start", {}},
    {"agent_stop", {}},    {"login", {"consoleUrl", "email", "password"}},
    {"logout", {}},        {"add_device", {"name"}},
    {"remove_device", {}}, {"open_url", {"url"}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const velmora::Call call = velmora::decode_call(text);
  const std::string& name = call.name;
  const json& args = call.args;
  // The name is all that follows the first line break; what is not JSON is no object.
  const size_t lf = text.find('\n');
  FUZZ_CHECK(name == (lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1)));
  FUZZ_CHECK(!args.is_discarded());

  const auto decoded = velmora::decode_args(name, args);
  const auto known = KEYS.find(name);
  if (known == KEYS.end()) {
    FUZZ_CHECK(!decoded.has_value());
    FUZZ_CHECK(decoded.error() == velmora::unknown_command_text(name));
    FUZZ_CHECK(velmora::unknown_command_text(name).find(name) != std::string::npos);
    return 0;
  }

  std::vector<std::string> expected;
  for (const std::string& key : known->second) {
    const bool present = args.is_object() && args.contains(key);
    if (!present || !args[key].is_string()) {
      // The first key that fails is named, with the command.
      FUZZ_CHECK(!decoded.has_value());
      const std::string& text = decoded.error();
      FUZZ_CHECK(text.find("`" + key + "`") != std::string::npos);
      FUZZ_CHECK(text.find("`" + name + "`") != std::string::npos);
      FUZZ_CHECK(text.find(present ? "expected a string" : "missing required key") != std::string::npos);
      return 0;
    }
    expected.push_back(args[key].get<std::string>());
  }
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == expected);
  return 0;
}
