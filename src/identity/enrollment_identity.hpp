#pragma once
// The enrollment identity: the node's long-lived Ed25519 key pair. Its public key travels with
// registration and recovery; its signatures prove that a request comes from this machine. The
// private seed lives only in the owner-only enrollment key file and in memory.

#include <string>
#include <string_view>

#include "core/crypto/ed25519_key.hpp"
#include "src/config/cli.hpp"

namespace zarn::identity {

// Made only by load_or_create_enrollment_identity. Copies share the key (see
// Ed25519SigningKey). Deliberately not printable. Thread-safe: read-only after creation.
class EnrollmentIdentity {
 public:
  // The 32-byte public key, standard base64 with padding (44 characters).
  const std::string& public_key() const noexcept { return public_key_; }
  // The Ed25519 signature of the text's bytes, standard base64 with padding (88 characters).
  std::string sign(std::string_view text) const;

 private:
  friend EnrollmentIdentity load_or_create_enrollment_identity(const config::Cli& cli);
  explicit EnrollmentIdentity(crypto::Ed25519SigningKey signing_key);

  std::string public_key_;
  crypto::Ed25519SigningKey signing_key_;
};

// Loads the key file at `Cli::enrollment_key_path` (the seed in base64, surrounding white
// space allowed) and sets its mode back to 0600; when nothing is there, makes a new key from
// the operating system's random source and stores it owner-only. A damaged file is never
// replaced: it fails with "failed to read enrollment key {path}", "failed to decode enrollment
// key {path}", "enrollment key at {path} must be 32 bytes" or "failed to restrict permissions
// on {path}". Creation fails with the atomic write's error and keeps nothing.
EnrollmentIdentity load_or_create_enrollment_identity(const config::Cli& cli);

// "zarn-register:v1:{installation id}:{node name}:{wallet address}", nothing escaped: the text
// a registration's enrollment signature covers.
std::string registration_signature_message(std::string_view installation_id, std::string_view node_name,
                                           std::string_view wallet_address);

}  // namespace zarn::identity
