#pragma once
// agent_status's answer, built by the command layer alone (commands.cpp) from
// what the agent home shows.

#include "agent/agent.h"
#include "app/app_handle.h"

namespace velmora {

// The agent's five members in declaration order, then signed_in; absent
// values as null.
Json agent_status_json(const AgentStatus& status, bool signed_in);

}  // namespace velmora
