#pragma once
// Sha256Hasher: SHA-256 over bytes fed in pieces, whose digest can be read at any point while
// more bytes keep coming (the output hash chain of a streamed generation is one).

#include <memory>
#include <string>
#include <string_view>

#include "core/crypto/digest.hpp"

namespace zarn::crypto {

// Not thread-safe: one owner feeds and reads it. Copies hash on independently.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& other);
  Sha256Hasher& operator=(const Sha256Hasher& other);
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher goes on from where it stands.
  Sha256Digest digest() const;
  std::string hex_digest() const { return to_hex(digest()); }
  // The digest of everything fed, for a hasher that starts afresh after it.
  Sha256Digest finish();
  // Back to the state of no bytes fed.
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace zarn::crypto
