#include "tests/support/ed25519_verify.hpp"

#include <memory>
#include <vector>

#include <openssl/evp.h>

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
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes.data(), key_bytes.size()), EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature_bytes.data(), signature_bytes.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zarn::test_support
