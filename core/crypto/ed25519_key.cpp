/*
 * Wraps OpenSSL's raw-key and one-shot signature calls for Ed25519. A seed becomes a
 * reference-counted key, from which the public half and signatures are derived; checking takes
 * only the public bytes and builds a temporary key. Making a key, exporting its public half and
 * signing throw `Error` on failure, while verification folds its OpenSSL failures into false.
 */
#include "core/crypto/ed25519_key.hpp"

#include <openssl/evp.h>

#include "core/error/error.hpp"

namespace zarn::crypto {
namespace {

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, kEd25519SeedBytes> seed) {
  // The returned key is owned by nobody until the shared_ptr below takes it with EVP_PKEY_free as
  // its deleter.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) throw Error("failed to make an Ed25519 key");
  return Ed25519SigningKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Ed25519PublicKey Ed25519SigningKey::public_key() const {
  Ed25519PublicKey out{};
  // In and out: the call reads the buffer's capacity here and writes back the byte count, so a
  // short result is caught too.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != out.size()) {
    throw Error("failed to derive the Ed25519 public key");
  }
  return out;
}

Ed25519Signature Ed25519SigningKey::sign(std::string_view message) const {
  // Ed25519 hashes internally, so it takes no digest and must be signed in one call.
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  Ed25519Signature out{};
  std::size_t length = out.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != out.size()) {
    throw Error("Ed25519 signing failed");
  }
  return out;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message, const Ed25519Signature& signature) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL also returns negative values for errors, which would count as
  // true in a plain boolean test.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zarn::crypto
