/*
 * Gives out the public key and signatures as base64 text.
 */
#include "src/context/enrollment_identity.hpp"

#include "core/encoding/base64.hpp"

namespace zarn::context {

// Members initialise in declaration order, so public_key_ is read before the key is moved.
EnrollmentIdentity::EnrollmentIdentity(crypto::Ed25519SigningKey signing_key)
    : public_key_(encoding::encode_base64(signing_key.public_key())), signing_key_(std::move(signing_key)) {}

std::string EnrollmentIdentity::sign(std::string_view text) const {
  return encoding::encode_base64(signing_key_.sign(text));
}

}  // namespace zarn::context
