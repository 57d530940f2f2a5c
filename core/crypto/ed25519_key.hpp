#pragma once
// Ed25519 over OpenSSL's EVP interface: the signing key of the enrollment identity, and the
// check of a detached signature (the installer script of an update).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/types.h>

namespace zarn::crypto {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

// An Ed25519 private key made from its 32-byte seed (RFC 8032). Copies share one OpenSSL key,
// which clears its private bytes when the last copy goes away; the seed itself is held
// nowhere else. Deliberately not printable.
// Thread-safe: the key never changes after construction and every signature uses its own
// context.
class Ed25519SigningKey {
 public:
  // Throws `Error` when OpenSSL cannot make a key (it accepts every 32-byte seed).
  static Ed25519SigningKey from_seed(std::span<const std::uint8_t, kEd25519SeedBytes> seed);

  Ed25519PublicKey public_key() const;
  // Pure Ed25519 (no pre-hash, no context) over `message`; deterministic.
  Ed25519Signature sign(std::string_view message) const;

 private:
  explicit Ed25519SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Whether `signature` is a valid pure Ed25519 signature (RFC 8032) of `message` under
// `public_key`. False for a key OpenSSL refuses; never throws for a bad signature.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message, const Ed25519Signature& signature);

}  // namespace zarn::crypto
