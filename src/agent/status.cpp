#include "agent/agent.h"

namespace velmora {

std::string to_json(const AgentStatus&) { return "null"; }
AgentStatus agent_status() { return {}; }
Status agent_start() { return fail("not built yet"); }
Status agent_stop() { return {}; }

}  // namespace velmora
