// The application's form of the YAML reader: libfyaml is in the process only
// while a config.yaml text not read before is read, and a changed file is
// always read afresh.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/agent.h"
#include "support/agent_home.h"

namespace velmora {
namespace {

using test::TempHome;
using test::write_file;

bool maps_libfyaml() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libfyaml") != std::string::npos) return true;
  }
  return false;
}

TEST(LazyYaml, ReadsEachTextThroughTheModuleAndLetsLibfyamlGo) {
  TempHome home;
  const auto config = home.agent() / "config.yaml";
  EXPECT_FALSE(maps_libfyaml()) << "libfyaml is mapped before any read";

  struct Step {
    std::string yaml;
    std::optional<std::string> node_id;
    std::optional<std::string> console_url;
  };
  // The same length each time, so that only the text itself tells them apart.
  const Step steps[] = {
      {"node_id: n-1\nconsole_url: https://a.example\n", "n-1", "https://a.example"},
      {"node_id: n-1\nconsole_url: https://a.example\n", "n-1", "https://a.example"},
      {"node_id: n-2\nconsole_url: https://b.example\n", "n-2", "https://b.example"},
      {"node_id: 123\nconsole_url: https://b.example\n", std::nullopt, "https://b.example"},
      {"node_id: 'n\nconsole_url: https://b.example\n\n", std::nullopt, std::nullopt},
      {"node_id: n-1\nconsole_url: https://a.example\n", "n-1", "https://a.example"},
  };
  for (const Step& step : steps) {
    write_file(config, step.yaml);
    const AgentConfig read = read_agent_config(home.agent());
    EXPECT_EQ(read.node_id, step.node_id) << step.yaml;
    EXPECT_EQ(read.console_url, step.console_url) << step.yaml;
    EXPECT_FALSE(maps_libfyaml()) << "libfyaml stays mapped after reading " << step.yaml;
  }
}

}  // namespace
}  // namespace velmora
