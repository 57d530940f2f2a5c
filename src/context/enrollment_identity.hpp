#pragma once
// The enrollment identity: the node's long-lived Ed25519 key pair. Its public key travels with
// registration and recovery; its signatures prove that a request comes from this machine. The
// private seed lives only in the owner-only enrollment key file and in memory; loading and
// creating that file is src/identity's load_or_create_enrollment_identity.

#include <string>
#include <string_view>

#include "core/crypto/ed25519_key.hpp"

namespace zarn::context {

// Copies share the key (see Ed25519SigningKey). Deliberately not printable. Thread-safe:
// read-only after creation.
class EnrollmentIdentity {
 public:
  explicit EnrollmentIdentity(crypto::Ed25519SigningKey signing_key);

  // The 32-byte public key, standard base64 with padding (44 characters).
  const std::string& public_key() const noexcept { return public_key_; }
  // The Ed25519 signature of the text's bytes, standard base64 with padding (88 characters).
  std::string sign(std::string_view text) const;

 private:
  std::string public_key_;
  crypto::Ed25519SigningKey signing_key_;
};

}  // namespace zarn::context
