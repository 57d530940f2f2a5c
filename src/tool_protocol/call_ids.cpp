/*
 * Supplies ids for new tool calls through a generator function, with one shared source of random
 * ids that is built at first use.
 */
#include "src/tool_protocol/call_ids.hpp"

#include <utility>

#include "core/types/uuid.hpp"

namespace zarn::tool_protocol {

CallIdSource::CallIdSource() : generator_([] { return "call_" + Uuid::random_v4().to_simple_string(); }) {}

CallIdSource::CallIdSource(Generator generator) : generator_(std::move(generator)) {}

const CallIdSource& random_call_ids() {
  static const CallIdSource source;
  return source;
}

}  // namespace zarn::tool_protocol
