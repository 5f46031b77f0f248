// The bridge's decoding of a page call: a command name and the argument
// object as the page's JSON, exactly as the shell hands them on, checked
// against the command table written out once more by hand.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "app/commands.h"

namespace {

using json = velmora::Json;

const std::map<std::string, std::vector<std::string>, std::less<>> KEYS = {
    {"agent_status", {}},
    {"agent_start", {}},
    {"agent_stop", {}},
    {"login", {"consoleUrl", "email", "password"}},
    {"logout", {}},
    {"add_device", {"name"}},
    {"remove_device", {}},
    {"open_url", {"url"}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::fuzz::InputReader in(data, size);
  const std::string name(in.until('\n'));
  // As the shell reads the page's argument object: what is not JSON is no object.
  json args = velmora::parse_call_text(in.rest);
  if (args.is_discarded()) args = nullptr;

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
