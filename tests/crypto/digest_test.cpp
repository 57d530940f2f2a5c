#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/digest.hpp"

namespace zarn::crypto {
namespace {

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Sha256InPiecesMatchesTheWholeAndStartsAfresh) {
  Sha256Hasher hasher;
  for (const char* piece : {"a", "", "bc"}) hasher.update(piece);
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex("abc"));
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex(""));
  const std::string long_text(100000, 'q');
  for (std::size_t at = 0; at < long_text.size(); at += 777) hasher.update(std::string_view(long_text).substr(at, 777));
  EXPECT_EQ(to_hex(hasher.finish()), sha256_hex(long_text));
}

TEST(Digest, Sha256HasherDigestAtEveryPointIsThatOfTheBytesFedSoFar) {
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

// RFC 4231 test cases 2 and 6 (a key longer than the block is hashed first), the empty key, and
// (from Python's hmac) the same key over other data, a key of the same length and one that is a
// prefix of it.
// A keyed context is reused while the key repeats, so every case runs twice, in turn with the
// others: a MAC keyed with the wrong key, or started from a used state, shows as a wrong answer.
TEST(Digest, HmacSha256KnownVectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Jefe", "", "923598ca6d64af2a5dba79dcd021a8a0fe5c5f557519adaaf0ad532d4506dd30"},
      {"Jeff", "what do ya want for nothing?", "b756ec8c1f600eb277ee3f04163f581bd1c7e361f34a0727ad79c844ffc4bb83"},
      {"Jef", "what do ya want for nothing?", "89630a7f7bb95aced9efa60255f18a10e7d378665751be11dd40bb9594158c29"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.hex) << "key of " << c.key.size() << " bytes, round " << round;
      EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.hex) << "the same key again, round " << round;
    }
  }
}

}  // namespace
}  // namespace zarn::crypto
