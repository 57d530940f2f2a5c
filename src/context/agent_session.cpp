/*
 * Maps the session record to its wire fields and checks a node secret for length and control
 * characters.
 */
#include "src/context/agent_session.hpp"

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/wire/schema.hpp"

namespace zarn::context {
namespace {

constexpr auto kAgentSession = wire::record<AgentSession>(
    "AgentSession", wire::field("node_id", &AgentSession::node_id),
    wire::field("node_secret", &AgentSession::node_secret));

}  // namespace

ZARN_WIRE_RECORD_IMPL(AgentSession, kAgentSession)

void check_node_secret(std::string_view secret) {
  if (secret.size() > kMaxNodeSecretBytes) {
    throw Error(fmt::format("node_secret is longer than {} bytes", kMaxNodeSecretBytes));
  }
  // Steps by code point, not byte, since bytes 0x80 to 0x9F also occur inside ordinary characters:
  // U+00C0 is C3 80 and passes, while U+0085, C2 85, is refused.
  for (std::string_view rest = secret; !rest.empty();) {
    const auto decoded = json::utf8::decode(rest);
    // C0, DEL and C1.
    if (decoded.code < 0x20 || (decoded.code >= 0x7F && decoded.code <= 0x9F)) {
      throw Error("node_secret holds a control character");
    }
    rest.remove_prefix(decoded.length);
  }
}

}  // namespace zarn::context
