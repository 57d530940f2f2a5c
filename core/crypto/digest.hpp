#pragma once
// core/crypto: the digests the agent computes (SHA-256, HMAC-SHA-256) and their lower-case
// hexadecimal form, the reader of SHA-256 texts (sha256_pin.hpp) and the Ed25519 signing key
// (ed25519_key.hpp), over OpenSSL's EVP interfaces.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// HMAC-SHA-256 of `data` keyed with the bytes of `key` as they stand (any length, empty too).
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

inline std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }
inline std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }
inline std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return to_hex(hmac_sha256(key, data)); }

}  // namespace zarn::crypto
