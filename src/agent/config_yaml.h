#pragma once
// The two keys of config.yaml, read from the file's text. Two forms of the
// reader: linked in (config_yaml.cpp, with libfyaml), or, for programs with
// the target property VELMORA_LAZY_YAML, the module velmora-yaml.so, loaded
// only while a text not read before is read (config_yaml_lazy.cpp).

#include <string_view>

#include "agent/agent.h"

namespace velmora {

// The keys as AgentConfig describes them; both absent when the text is not
// exactly one valid YAML 1.2 document.
AgentConfig parse_agent_config(std::string_view text);

}  // namespace velmora
