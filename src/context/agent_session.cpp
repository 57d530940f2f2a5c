#include "src/context/agent_session.hpp"

#include "core/wire/schema.hpp"

namespace zarn::context {
namespace {

constexpr auto kAgentSession = wire::record<AgentSession>(
    "AgentSession", wire::field("node_id", &AgentSession::node_id),
    wire::field("node_secret", &AgentSession::node_secret));

}  // namespace

ZARN_WIRE_RECORD_IMPL(AgentSession, kAgentSession)

}  // namespace zarn::context
