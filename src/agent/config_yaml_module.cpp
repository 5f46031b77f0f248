// The YAML reader as a module of its own, for programs that load it only
// while they read. Built from the same sources in the same build as the
// program that loads it, so the record crosses as it is.

#include <cstddef>

#include "agent/config_yaml.h"

extern "C" __attribute__((visibility("default"))) void velmora_yaml_parse_agent_config(const char* text,
                                                                                      std::size_t size,
                                                                                      velmora::AgentConfig* config) {
  *config = velmora::parse_agent_config({text, size});
}
