#include <gtest/gtest.h>

#include <string>

#include "core/crypto/digest.hpp"
#include "core/crypto/sha256_hasher.hpp"

namespace zarn::crypto {
namespace {

TEST(Sha256Hasher, TheDigestAtEveryPointIsThatOfTheBytesFedSoFar) {
  const std::string text = "the output of a streamed generation, \xC3\xA9 included";
  Sha256Hasher hasher;
  EXPECT_EQ(hasher.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (std::size_t cut = 0; cut < text.size(); cut += 7) {
    hasher.update(std::string_view(text).substr(cut, 7));
    EXPECT_EQ(hasher.hex_digest(), sha256_hex(text.substr(0, cut + 7)));
  }
  Sha256Hasher branch = hasher;
  branch.update("more");
  EXPECT_EQ(branch.hex_digest(), sha256_hex(text + "more"));
  EXPECT_EQ(hasher.hex_digest(), sha256_hex(text));
  hasher.reset();
  hasher.update("x");
  EXPECT_EQ(hasher.hex_digest(), sha256_hex("x"));
}

}  // namespace
}  // namespace zarn::crypto
