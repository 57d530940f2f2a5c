#pragma once
// The enrollment key file: where the node's long-lived Ed25519 key pair (context::EnrollmentIdentity)
// is kept, owner-only, and the text a registration's enrollment signature covers.

#include <string>
#include <string_view>

#include "src/config/cli.hpp"
#include "src/context/enrollment_identity.hpp"

namespace zarn::identity {

// Loads the key file at `Cli::enrollment_key_path` (the seed in base64, surrounding white
// space allowed) and sets its mode back to 0600; when nothing is there, makes a new key from
// the operating system's random source and stores it owner-only. A damaged file is never
// replaced: it fails with "failed to read enrollment key {path}", "failed to decode enrollment
// key {path}", "enrollment key at {path} must be 32 bytes" or "failed to restrict permissions
// on {path}". Creation fails with the atomic write's error and keeps nothing.
context::EnrollmentIdentity load_or_create_enrollment_identity(const config::Cli& cli);

// "zarn-register:v1:{installation id}:{node name}:{wallet address}", nothing escaped: the text
// a registration's enrollment signature covers.
std::string registration_signature_message(std::string_view installation_id, std::string_view node_name,
                                           std::string_view wallet_address);

}  // namespace zarn::identity
