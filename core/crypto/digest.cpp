#include "core/crypto/digest.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zarn::crypto {

namespace {

// The digest functions fail only when OpenSSL cannot allocate; that is not a condition a
// caller can act on, so it is reported as an exception rather than a result.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 digest failed");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

struct Sha256Hasher::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 digest failed");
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
      EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) {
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
  if (EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 digest failed");
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  std::size_t length = 0;
  // A zero-length key still keys with the empty key (RFC 2104 zero padding); a non-null
  // pointer keeps OpenSSL from reading it as "no key given".
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(),
                &length) == nullptr ||
      length != out.size()) {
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
