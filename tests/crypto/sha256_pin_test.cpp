#include <gtest/gtest.h>

#include "core/crypto/sha256_pin.hpp"
#include "core/error/error.hpp"

namespace zarn::crypto {
namespace {

const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string colon_pairs(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) out += (i ? ":" : "") + digits.substr(i, 2);
  return out;
}

TEST(NormalizeSha256Pin, AcceptsCommonFingerprintForms) {
  EXPECT_EQ(normalize_sha256_pin(kDigits), kDigits);
  EXPECT_EQ(normalize_sha256_pin(upper(kDigits)), kDigits);
  EXPECT_EQ(normalize_sha256_pin(colon_pairs(upper(kDigits))), kDigits);
  EXPECT_EQ(normalize_sha256_pin(kDigits.substr(0, 32) + "\r\n\t " + kDigits.substr(32) + "\f"), kDigits);
}

TEST(NormalizeSha256Pin, RejectsWithLengthFirstThenDigits) {
  constexpr auto kLength = "expected exactly 64 hexadecimal characters";
  constexpr auto kHex = "expected only hexadecimal characters";
  const std::pair<std::string, const char*> cases[] = {
      {kDigits.substr(0, 32) + "\v" + kDigits.substr(32), kLength},  // vertical tab is not removed
      {kDigits.substr(0, 63), kLength},
      {kDigits + "0", kLength},
      {"", kLength},
      {" : :", kLength},
      {kDigits.substr(0, 63) + "g", kHex},
      {kDigits.substr(0, 62) + "\xC3\xA9", kHex},
  };
  for (const auto& [text, message] : cases) {
    try {
      normalize_sha256_pin(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{message}) << text;
    }
  }
}

}  // namespace
}  // namespace zarn::crypto
