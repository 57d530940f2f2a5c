#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding/base64.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::encoding {
namespace {

std::string decoded_text(std::string_view text) {
  const auto bytes = decode_base64(text);
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, RoundTripsTheStandardVectors) {
  // RFC 4648 section 10, plus bytes that use "+" and "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encode_base64(plain), encoded) << plain;
    EXPECT_EQ(decoded_text(encoded), plain) << encoded;
  }
}

TEST(Base64, RejectsAllButCanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "invalid base64 length 2"},                     // padding left out
      {"Zg=", "invalid base64 length 3"},                    // padding cut short
      {"Zh==", "invalid base64 trailing bits at offset 1"},  // decodes like "Zg==" but is not it
      {"Zm9=", "invalid base64 trailing bits at offset 2"},
      {"Zm 9", "invalid base64 symbol at offset 2"},  // no white space inside
      {"Zm-_", "invalid base64 symbol at offset 2"},  // the URL-safe alphabet is another encoding
      {"Z===", "invalid base64 symbol at offset 1"},
      {"Zg==Zg==", "invalid base64 symbol at offset 2"},  // padding only at the very end
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(test_support::error_text([&] { decode_base64(text); }), error) << text;
  }
}

}  // namespace
}  // namespace zarn::encoding
