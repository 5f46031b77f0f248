// The agent home's config.yaml as the application reads it: any bytes in the
// file, read through the real reader, then written into the agent_status
// record as the page gets it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "app/events.h"
#include "app/status_json.h"
#include "fuzz_support.h"

namespace {

const std::filesystem::path& agent_dir() { return velmora::fuzz::scratch_dir(); }

void write_config(std::string_view text) {
  const int fd = ::open((agent_dir() / "config.yaml").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

// The page gets the text itself, or its repair when it is not UTF-8.
void check_member(const nlohmann::json& status, const char* key, const std::optional<std::string>& read) {
  const nlohmann::json& member = status.at(key);
  if (!read) {
    FUZZ_CHECK(member.is_null());
    return;
  }
  FUZZ_CHECK(member.is_string());
  FUZZ_CHECK(velmora::fuzz::is_repair_of(*read, member.get_ref<const std::string&>()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  write_config(text);
  velmora::AgentConfig config = velmora::read_agent_config(agent_dir());

  velmora::AgentStatus status;
  status.installed = true;
  status.node_id = config.node_id;
  status.console_url = config.console_url;
  status.agent_dir = agent_dir().string();
  const std::string wire = velmora::wire_text(velmora::agent_status_json(status, false));
  const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 6);
  check_member(parsed, "node_id", config.node_id);
  check_member(parsed, "console_url", config.console_url);
  // The status reads the same file the same way every time.
  const velmora::AgentConfig again = velmora::read_agent_config(agent_dir());
  FUZZ_CHECK(again.node_id == config.node_id && again.console_url == config.console_url);
  return 0;
}
