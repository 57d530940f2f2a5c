/*
 * Incremental SHA-256 kept in one OpenSSL context per hasher. Bytes go into that live context,
 * while a digest is finalized on a duplicate, so reading one never disturbs the running state.
 * Finishing is a read followed by a reset.
 */
#include "core/crypto/sha256_hasher.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace zarn::crypto {

namespace {

// As in digest.cpp: OpenSSL fails here only when it cannot allocate.
[[noreturn]] void hasher_failed(const char* what) { throw std::runtime_error(what); }

struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

MdContextPtr new_md_context() {
  MdContextPtr context(EVP_MD_CTX_new());
  if (!context) hasher_failed("SHA-256 context allocation failed");
  return context;
}

}  // namespace

// The initializer throws on a failed allocation, so a constructed Context never holds a null `md`.
struct Sha256Hasher::Context {
  MdContextPtr md = new_md_context();
};

// A new context has no algorithm set; the reset selects SHA-256 and must come before any update.
Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) { reset(); }

Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : context_(std::make_unique<Context>()) {
  if (EVP_MD_CTX_copy_ex(context_->md.get(), other.context_->md.get()) != 1) hasher_failed("SHA-256 copy failed");
}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  // The copy is completed before it is moved in, so a throw while copying leaves this hasher as it
  // was.
  if (this != &other) *this = Sha256Hasher(other);
  return *this;
}

// Moving leaves the source with a null `context_`; it may then only be destroyed or assigned to.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) hasher_failed("SHA-256 update failed");
}

Sha256Digest Sha256Hasher::digest() const {
  // Finalizing ends a context for further updates, hence the duplicate.
  const MdContextPtr copy = new_md_context();
  if (EVP_MD_CTX_copy_ex(copy.get(), context_->md.get()) != 1) hasher_failed("SHA-256 copy failed");
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.get(), out.data(), &length) != 1) hasher_failed("SHA-256 digest failed");
  return out;
}

Sha256Digest Sha256Hasher::finish() {
  const Sha256Digest out = digest();
  reset();
  return out;
}

void Sha256Hasher::reset() {
  if (EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) hasher_failed("SHA-256 init failed");
}

}  // namespace zarn::crypto
