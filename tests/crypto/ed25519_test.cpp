#include <gtest/gtest.h>

#include <string>

#include "core/crypto/ed25519_key.hpp"

namespace zarn::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, TEST 2: a one-byte message.
constexpr std::string_view kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Ed25519, SignsAndVerifiesTheRfcVector) {
  const auto seed = from_hex<32>(kSeed);
  const auto key = Ed25519SigningKey::from_seed(seed);
  EXPECT_EQ(key.public_key(), from_hex<32>(kPublic));
  EXPECT_EQ(key.sign("\x72"), from_hex<64>(kSignature));
  EXPECT_TRUE(ed25519_verify(from_hex<32>(kPublic), "\x72", from_hex<64>(kSignature)));
}

TEST(Ed25519, RefusesAnyChangedPart) {
  const auto public_key = from_hex<32>(kPublic);
  auto signature = from_hex<64>(kSignature);
  EXPECT_FALSE(ed25519_verify(public_key, "\x73", signature));
  EXPECT_FALSE(ed25519_verify(public_key, "", signature));
  auto other_key = public_key;
  other_key[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(other_key, "\x72", signature));
  signature[63] ^= 0x40;
  EXPECT_FALSE(ed25519_verify(public_key, "\x72", signature));
}

}  // namespace
}  // namespace zarn::crypto
