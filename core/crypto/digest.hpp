#pragma once
// core/crypto: the digests the agent computes (SHA-256, HMAC-SHA-256) and their lower-case
// hexadecimal form, the reader of SHA-256 texts (sha256_pin.hpp) and the Ed25519 signing key
// (ed25519_key.hpp), over OpenSSL's EVP interfaces.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zarn::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// SHA-256 of data handed over in pieces, for input that is never held whole, whose digest can
// also be read at any point while more data keeps coming (the output hash chain of a streamed
// generation). Not thread-safe: one owner feeds it. Copies hash on independently.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void update(std::string_view data);
  // The digest of everything handed over; the hasher then starts afresh.
  Sha256Digest finish();
  // The digest of everything handed over so far; the hasher goes on from where it stands.
  Sha256Digest digest() const;
  std::string hex_digest() const;
  // Back to the state of nothing handed over.
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// HMAC-SHA-256 of `data` keyed with the bytes of `key` as they stand (any length, empty too).
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

inline std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
inline std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
inline std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return to_hex(hmac_sha256(key, data)); }

}  // namespace zarn::crypto
