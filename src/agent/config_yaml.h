#pragma once
// The two keys of config.yaml, read from the file's text with libfyaml.

#include <string_view>

#include "agent/agent.h"

namespace velmora {

// The keys as AgentConfig describes them; both absent when the text is not
// exactly one valid YAML 1.2 document.
AgentConfig parse_agent_config(std::string_view text);

}  // namespace velmora
