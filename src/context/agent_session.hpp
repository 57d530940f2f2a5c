#pragma once
// The node session: its id at the control plane and the secret every later request is signed
// with, as held in memory and stored in the session file.
//
// It holds the node secret, so it deliberately has no log formatter.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/wire/codec.hpp"

namespace zarn::context {

// The session file is this record in the pretty form: four lines, no final line feed.
struct AgentSession {
  std::string node_id;  // the hyphenated UUID as given; read as any text
  std::string node_secret;
  bool operator==(const AgentSession&) const = default;
};
ZARN_WIRE_RECORD(AgentSession);

// The longest node secret the agent accepts from the control plane.
inline constexpr std::size_t kMaxNodeSecretBytes = 1024;

// Throws zarn::Error when a control-plane answer's `secret` cannot be a node secret: it travels
// in a request header, so a control character (or an absurd length) would make every later
// request fail here, before it is sent. The text never shows the secret.
void check_node_secret(std::string_view secret);

}  // namespace zarn::context
