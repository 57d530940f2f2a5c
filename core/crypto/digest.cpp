#include "core/crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zarn::crypto {

namespace {

// The digest functions fail only when OpenSSL cannot allocate; that is not a condition a
// caller can act on, so it is reported as an exception rather than a result.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// The algorithms fetched from the provider once: OpenSSL 3 otherwise looks the digest up by
// name, under its store's locks, at every call, which costs more than hashing a request body.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) fail("SHA-256 is not available");
  return algorithm;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (algorithm == nullptr) fail("HMAC is not available");
  return algorithm;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const noexcept { EVP_MAC_CTX_free(context); }
};

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // One context per thread, started again for each digest: a one-shot digest otherwise
  // allocates a context and the provider's state, and frees both, around every request body.
  thread_local const std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  Sha256Digest out{};
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex2(context.get(), sha256_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1) {
    fail("SHA-256 digest failed");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

struct Sha256Hasher::Context {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> md{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), sha256_algorithm(), nullptr) != 1) fail("SHA-256 digest failed");
}

Sha256Hasher::~Sha256Hasher() = default;

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_MD_CTX_copy_ex(context_->md.get(), other.context_->md.get()) != 1) fail("SHA-256 digest failed");
}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this != &other) *this = Sha256Hasher(other);
  return *this;
}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(context_->md.get(), data.data(), data.size()) != 1) fail("SHA-256 digest failed");
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md.get(), out.data(), &length) != 1 ||
      EVP_DigestInit_ex(context_->md.get(), sha256_algorithm(), nullptr) != 1) {
    fail("SHA-256 digest failed");
  }
  return out;
}

Sha256Digest Sha256Hasher::digest() const {
  Sha256Hasher copy(*this);
  return copy.finish();
}

std::string Sha256Hasher::hex_digest() const { return to_hex(digest()); }

void Sha256Hasher::reset() {
  if (EVP_DigestInit_ex(context_->md.get(), sha256_algorithm(), nullptr) != 1) fail("SHA-256 digest failed");
}

namespace {

// A context keyed with the last key this thread used. Requests are signed with one node secret
// over and over, and setting a key up (a digest fetched by name, two blocks hashed) costs more
// than the MAC of a heartbeat body; a context keyed once starts each MAC again from its key.
class KeyedMac {
 public:
  ~KeyedMac() { forget(); }

  EVP_MAC_CTX* for_key(std::string_view key) {
    if (context_ && key == key_ && EVP_MAC_init(context_.get(), nullptr, 0, nullptr) == 1) return context_.get();
    forget();
    // A zero-length key still keys with the empty key (RFC 2104 zero padding); a non-null
    // pointer keeps OpenSSL from reading it as "no key given".
    static const unsigned char kEmpty = 0;
    const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(hmac_algorithm()));
    char digest_name[] = "SHA256";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
    if (!context || EVP_MAC_init(context.get(), key_bytes, key.size(), parameters) != 1) return nullptr;
    context_ = std::move(context);
    key_.assign(key);
    return context_.get();
  }

  // Drops the context and wipes the copy of the key.
  void forget() noexcept {
    context_.reset();
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

 private:
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context_;
  std::string key_;
};

}  // namespace

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  thread_local KeyedMac keyed;
  Sha256Digest out{};
  std::size_t length = 0;
  EVP_MAC_CTX* context = keyed.for_key(key);
  if (context == nullptr ||
      EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(context, out.data(), &length, out.size()) != 1 || length != out.size()) {
    keyed.forget();
    fail("HMAC-SHA-256 failed");
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace zarn::crypto
