#pragma once
// The node session: its id at the control plane and the secret every later request is signed
// with, as held in memory and stored in the session file.
//
// It holds the node secret, so it deliberately has no log formatter.

#include <string>

#include "core/wire/codec.hpp"

namespace zarn::context {

// The session file is this record in the pretty form: four lines, no final line feed.
struct AgentSession {
  std::string node_id;  // the hyphenated UUID as given; read as any text
  std::string node_secret;
  bool operator==(const AgentSession&) const = default;
};
ZARN_WIRE_RECORD(AgentSession);

}  // namespace zarn::context
