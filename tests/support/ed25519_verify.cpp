/*
 * Decodes the base64 key and signature and passes the raw bytes, with the message as it stands, to
 * the crypto library's check. Malformed input gives false instead of an exception.
 */
#include "tests/support/ed25519_verify.hpp"

#include <algorithm>
#include <vector>

#include "core/crypto/ed25519_key.hpp"
#include "core/encoding/base64.hpp"

namespace zarn::test_support {

bool ed25519_verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::vector<std::uint8_t> key_bytes;
  std::vector<std::uint8_t> signature_bytes;
  try {
    key_bytes = encoding::decode_base64(public_key);
    signature_bytes = encoding::decode_base64(signature);
  } catch (const std::exception&) {
    return false;
  }
  crypto::Ed25519PublicKey key{};
  crypto::Ed25519Signature bytes{};
  // std::copy checks no bounds, so both lengths must match the fixed arrays first: a 33-byte key
  // would write past the 32-byte one.
  if (key_bytes.size() != key.size() || signature_bytes.size() != bytes.size()) return false;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  std::copy(signature_bytes.begin(), signature_bytes.end(), bytes.begin());
  return crypto::ed25519_verify(key, message, bytes);
}

}  // namespace zarn::test_support
