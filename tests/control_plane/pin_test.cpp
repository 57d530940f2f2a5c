/*
 * Checks how normalize_sha256_pin reduces a written SHA-256 pin to 64 lowercase hex digits. Both
 * tests derive their inputs from kLower: one varies case, colons and whitespace and expects kLower
 * back, the other breaks the length or the alphabet and compares the text of the thrown Error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error/error.hpp"
#include "src/control_plane/pin.hpp"

namespace zarn::control_plane {
namespace {

const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Takes two digits per step, so kLower must have an even length. The result begins
// 01:23:45:67:89:AB.
std::string colon_pairs_upper() {
  std::string out;
  for (std::size_t i = 0; i < kLower.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(kLower[i]));
    out += static_cast<char>(std::toupper(kLower[i + 1]));
  }
  return out;
}

TEST(NormalizeSha256Pin, AcceptedForms) {
  std::string upper = kLower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string spread = " " + kLower.substr(0, 20) + "\r\n\t" + kLower.substr(20, 30) + "\f : " + kLower.substr(50);
  for (const auto& text : {kLower, upper, colon_pairs_upper(), spread}) {
    EXPECT_EQ(normalize_sha256_pin(text), kLower) << text;
  }
}

TEST(NormalizeSha256Pin, RejectedForms) {
  // The first case is both too long and not all hex, yet reports the length: that is judged first.
  const std::string length = "expected exactly 64 hexadecimal characters";
  const std::string hex = "expected only hexadecimal characters";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {kLower.substr(0, 32) + "\v" + kLower.substr(32), length},  // vertical tab is kept: 65 bytes
      {kLower.substr(0, 63), length},
      {kLower.substr(0, 63) + "g", hex},
      {kLower.substr(0, 62) + "\xc3\xa9", hex},  // a two-byte character fills 64 bytes
      {"", length},
      {" : :\t", length},
  };
  for (const auto& c : cases) {
    try {
      normalize_sha256_pin(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(format_error_chain(e), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace zarn::control_plane
