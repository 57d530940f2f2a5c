#pragma once
// The trust anchors of the control-plane client: the Web PKI roots carried in the program,
// then the certificates of an optional private PEM bundle. The host's trust store is never read.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

using X509_STORE = struct x509_store_st;

namespace zarn::control_plane {

// An OpenSSL certificate store shared by every handshake of a client. The built-in roots are
// loaded into it one subject at a time, when a verification first asks for that subject:
// parsing a certificate costs OpenSSL 3.0 a provider-backed public-key decode, which for all of
// the roots together outweighed the rest of the agent's start-up. The bundle's certificates
// load at once, with the built-in roots of their subjects.
// Thread-safe: OpenSSL locks the store for every change; the roots of one subject enter it in
// one locked step; the roots' table is immutable.
class RootCertStore {
 public:
  // Takes over the reference to `store`; `unloaded_roots` counts the built-in roots its lookup
  // has not loaded yet, is called with the store locked, and lives as long as `store`.
  RootCertStore(X509_STORE* store, std::function<std::size_t()> unloaded_roots) noexcept;
  ~RootCertStore();
  RootCertStore(const RootCertStore&) = delete;
  RootCertStore& operator=(const RootCertStore&) = delete;

  X509_STORE* get() const noexcept { return store_; }
  // The trust anchors the store offers: those loaded so far and the built-in roots still to
  // load. Stays the number it started with unless something adds certificates of its own.
  std::size_t anchor_count() const;

 private:
  X509_STORE* store_;
  std::function<std::size_t()> unloaded_roots_;
};

// The built-in roots, then every usable certificate of the PEM bundle at `bundle_path` (already
// tilde-expanded), in file order. Throws zarn::Error naming the path when the bundle cannot be
// read, is not PEM, holds no certificate block, or no certificate of it parses.
std::shared_ptr<const RootCertStore> load_root_cert_store(const std::optional<std::filesystem::path>& bundle_path);

}  // namespace zarn::control_plane
