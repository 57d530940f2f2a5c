#pragma once
// The trust anchors of the control-plane client: the Web PKI roots carried in the program,
// then the certificates of an optional private PEM bundle. The host's trust store is never read.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

using X509_STORE = struct x509_store_st;

namespace zarn::control_plane {

// An immutable OpenSSL certificate store shared by every handshake of a client.
// Thread-safe: nothing changes it after construction.
class RootCertStore {
 public:
  explicit RootCertStore(X509_STORE* store) noexcept;  // takes over the reference
  ~RootCertStore();
  RootCertStore(const RootCertStore&) = delete;
  RootCertStore& operator=(const RootCertStore&) = delete;

  X509_STORE* get() const noexcept { return store_; }
  // Certificates the store holds now; stays the number loaded unless something adds to it.
  std::size_t anchor_count() const;

 private:
  X509_STORE* store_;
};

// The built-in roots, then every usable certificate of the PEM bundle at `bundle_path` (already
// tilde-expanded), in file order. Throws zarn::Error naming the path when the bundle cannot be
// read, is not PEM, holds no certificate block, or no certificate of it parses.
std::shared_ptr<const RootCertStore> load_root_cert_store(const std::optional<std::filesystem::path>& bundle_path);

}  // namespace zarn::control_plane
