// The YAML reader loaded only while it reads. The status poll reads
// config.yaml every few seconds, and the file seldom changes: the text last
// read is kept with its keys, and libfyaml (half a MiB mapped) comes into the
// process only for a text that differs, and leaves again once it is read.

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

#include "agent/config_yaml.h"
#include "base/os.h"

namespace velmora {

namespace {

using Entry = void (*)(const char*, std::size_t, AgentConfig*);

// A larger text is read afresh each time rather than kept.
constexpr std::size_t KEPT_TEXT_BYTES = 64 * 1024;

struct LastRead {
  std::mutex mutex;
  std::optional<std::string> text;  // none until a text is kept
  AgentConfig config;
};

// Nothing when the module cannot be loaded.
std::optional<AgentConfig> parse_through_module(std::string_view text) {
  const std::string path = beside_executable(VELMORA_YAML_MODULE);
  if (path.empty()) return std::nullopt;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  std::optional<AgentConfig> config;
  if (auto parse = reinterpret_cast<Entry>(::dlsym(handle, "velmora_yaml_parse_agent_config"))) {
    parse(text.data(), text.size(), &config.emplace());
  }
  ::dlclose(handle);
  return config;
}

}  // namespace

AgentConfig parse_agent_config(std::string_view text) {
  static LastRead last;
  std::lock_guard lock(last.mutex);
  if (last.text == text) return last.config;
  std::optional<AgentConfig> config = parse_through_module(text);
  // Without the module the keys cannot be read, as with a text that is not
  // YAML; the next read tries the module again.
  if (!config) return {};
  if (text.size() <= KEPT_TEXT_BYTES) {
    last.text.emplace(text);
    last.config = *config;
  } else {
    last.text.reset();
  }
  return *config;
}

}  // namespace velmora
