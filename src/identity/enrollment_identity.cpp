/*
 * Gives the node the same Ed25519 key on every start by keeping its seed in a file. An existing
 * file is read, decoded, checked for length and has its permissions tightened; otherwise a new
 * seed is drawn and stored before the identity is handed out. Both branches share one seed buffer,
 * and it and the base64 text are wiped on normal return and on exceptions alike.
 */
#include "src/identity/enrollment_identity.hpp"

#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/encoding/base64.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::identity {

using context::EnrollmentIdentity;

namespace {

// Clears a buffer that held key material when the scope ends, however it ends.
template <class Buffer>
class ClearedOnExit {
 public:
  explicit ClearedOnExit(Buffer& buffer) : buffer_(buffer) {}
  ClearedOnExit(const ClearedOnExit&) = delete;
  ClearedOnExit& operator=(const ClearedOnExit&) = delete;
  // Wipes what the buffer holds at this moment, so a buffer filled or resized after the guard was
  // made is still covered.
  ~ClearedOnExit() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

 private:
  // A reference, so the guard must be declared after its buffer: locals are destroyed in reverse
  // order, and the wipe then runs while the memory is still owned.
  Buffer& buffer_;
};

crypto::Ed25519SigningKey seeded_key(const std::vector<std::uint8_t>& seed) {
  // The span has a fixed extent, so the seed must hold exactly kEd25519SeedBytes; another size is
  // undefined behaviour. Callers check or set the size first.
  return crypto::Ed25519SigningKey::from_seed(std::span<const std::uint8_t, crypto::kEd25519SeedBytes>(seed));
}

}  // namespace

EnrollmentIdentity load_or_create_enrollment_identity(const config::Cli& cli) {
  const std::filesystem::path path = cli.enrollment_key_path();
  std::vector<std::uint8_t> seed;
  ClearedOnExit clear_seed(seed);
  if (paths::metadata_readable(path)) {
    std::string text = with_context(fmt::format("failed to read enrollment key {}", path.string()),
                                    [&] { return paths::read_agent_file(path); });
    ClearedOnExit clear_text(text);
    seed = with_context(fmt::format("failed to decode enrollment key {}", path.string()),
                        [&] { return encoding::decode_base64(text::trim(text)); });
    if (seed.size() != crypto::kEd25519SeedBytes) {
      throw Error(fmt::format("enrollment key at {} must be 32 bytes", path.string()));
    }
    EnrollmentIdentity identity(seeded_key(seed));
    // A failure here throws, so a key whose file mode could not be restricted is not used.
    paths::restrict_file_owner_only(path);
    return identity;
  }

  seed.resize(crypto::kEd25519SeedBytes);
  // OpenSSL reports success as exactly 1; any other result stops before a key is made from a
  // buffer that may still be all zeros.
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    throw Error("the operating system's random source failed");
  }
  EnrollmentIdentity identity(seeded_key(seed));
  std::string text = encoding::encode_base64(seed);
  ClearedOnExit clear_text(text);
  // Stored before it is returned: if the write throws, no caller gets a key that the next start
  // could not load again.
  paths::write_atomic_with_permissions(path, text, paths::Permissions::OwnerOnly);
  return identity;
}

std::string registration_signature_message(std::string_view installation_id, std::string_view node_name,
                                           std::string_view wallet_address) {
  return fmt::format("zarn-register:v1:{}:{}:{}", installation_id, node_name, wallet_address);
}

}  // namespace zarn::identity
