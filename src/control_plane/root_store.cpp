#include "src/control_plane/root_store.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "src/config/logging.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::control_plane {

namespace {

constexpr std::string_view kWebPkiRootsPem =
#include "zarn/web_pki_roots.inc"
    ;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct PemBlock {
  std::string label;
  std::vector<unsigned char> der;
};

std::string openssl_error_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown PEM error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Every PEM block in order (text outside blocks skipped). Throws with OpenSSL's reader text on
// a block without an end line or with undecodable base64.
std::vector<PemBlock> read_pem_blocks(std::string_view text) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw Error("out of memory");
  std::vector<PemBlock> blocks;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      throw Error(openssl_error_text());
    }
    blocks.push_back({name, std::vector<unsigned char>(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

X509Ptr parse_der(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate make it as unusable as a parse failure.
  if (cert && p != der.data() + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

void add_anchor(X509_STORE* store, X509* cert) {
  // A duplicate of an anchor already present is not an error worth failing for.
  if (X509_STORE_add_cert(store, cert) != 1) ERR_clear_error();
}

struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;

// The subject of a DER certificate, read by walking the TBSCertificate's leading fields
// (version, serial number, signature algorithm, issuer, validity) without decoding them; none
// when the certificate is malformed.
X509NamePtr subject_of(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  const unsigned char* const end = p + der.size();
  // Reads the next element's header; `p` is left at its content.
  const auto header = [&](int& tag, int& tag_class, long& length) {
    if (p >= end) return false;
    const int flags = ASN1_get_object(&p, &length, &tag, &tag_class, end - p);
    return (flags & 0x80) == 0 && length >= 0 && length <= end - p;
  };
  int tag = 0;
  int tag_class = 0;
  long length = 0;
  // Into the Certificate, then into its TBSCertificate.
  for (int depth = 0; depth < 2; ++depth) {
    if (!header(tag, tag_class, length) || tag != V_ASN1_SEQUENCE || tag_class != V_ASN1_UNIVERSAL) return nullptr;
  }
  // Before the subject: the optional [0] version, serial number, signature algorithm, issuer, validity.
  int subject_index = 4;
  for (int i = 0; i <= subject_index; ++i) {
    const unsigned char* field = p;
    if (!header(tag, tag_class, length)) return nullptr;
    if (i == 0 && tag_class == V_ASN1_CONTEXT_SPECIFIC && tag == 0) ++subject_index;
    p += length;
    if (i == subject_index) {
      X509NamePtr subject(d2i_X509_NAME(nullptr, &field, p - field));
      ERR_clear_error();
      return subject;
    }
  }
  return nullptr;
}

// A built-in root as the program carries it, with its subject parsed for the lookup.
struct BuiltInRoot {
  std::vector<unsigned char> der;
  X509NamePtr subject;
};

// Decoded once per process; immutable after.
const std::vector<BuiltInRoot>& built_in_roots() {
  static const std::vector<BuiltInRoot> roots = [] {
    std::vector<BuiltInRoot> table;
    for (auto& block : read_pem_blocks(kWebPkiRootsPem)) {
      if (block.label != "CERTIFICATE") continue;
      if (auto subject = subject_of(block.der)) table.push_back({std::move(block.der), std::move(subject)});
    }
    return table;
  }();
  return roots;
}

// The built-in roots one store has loaded. Owned by the store's lookup and freed with it, since
// TLS contexts may hold the store after its RootCertStore is gone.
struct LoadedRoots {
  explicit LoadedRoots(std::size_t count) : once(new std::once_flag[count]), certs(count, nullptr) {}
  ~LoadedRoots() {
    for (X509* cert : certs) X509_free(cert);
  }
  std::unique_ptr<std::once_flag[]> once;
  std::vector<X509*> certs;             // each written once, under its once_flag
  std::atomic<std::size_t> resolved{0};  // roots whose loading has run, whether it worked or not
};

// The lookup OpenSSL calls when a verification needs certificates of subject `name` that the
// store does not hold: every built-in root of that subject is added to the store, and one of
// them handed back.
int find_built_in_roots(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* loaded = static_cast<LoadedRoots*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  const auto& roots = built_in_roots();
  X509* found = nullptr;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (X509_NAME_cmp(roots[i].subject.get(), name) != 0) continue;
    std::call_once(loaded->once[i], [&] {
      if (X509Ptr cert = parse_der(roots[i].der)) {
        add_anchor(store, cert.get());
        loaded->certs[i] = cert.release();
      }
      loaded->resolved.fetch_add(1, std::memory_order_relaxed);
    });
    if (found == nullptr) found = loaded->certs[i];
  }
  // The caller takes its own reference to what a lookup returns (the store keeps the root
  // alive meanwhile), so the one set1 takes is given back.
  if (found == nullptr || X509_OBJECT_set1_X509(ret, found) != 1) return 0;
  X509_free(found);
  return 1;
}

void free_loaded_roots(X509_LOOKUP* lookup) { delete static_cast<LoadedRoots*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* built_in_roots_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* created = X509_LOOKUP_meth_new("built-in Web PKI roots");
    if (created == nullptr) throw Error("out of memory");
    X509_LOOKUP_meth_set_get_by_subject(created, find_built_in_roots);
    X509_LOOKUP_meth_set_free(created, free_loaded_roots);
    return created;
  }();
  return method;
}

// Attaches the built-in roots' lookup to `store`; returns what it has still to load.
const LoadedRoots& add_built_in_roots(X509_STORE* store) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, built_in_roots_method());
  if (lookup == nullptr) throw Error("out of memory");
  auto loaded = std::make_unique<LoadedRoots>(built_in_roots().size());
  X509_LOOKUP_set_method_data(lookup, loaded.get());
  return *loaded.release();
}

void add_bundle(X509_STORE* store, const std::filesystem::path& path) {
  const std::string shown = path.string();
  const std::string text = with_context("failed to read API CA certificate bundle from " + shown,
                                        [&] { return paths::read_file(path); });
  const std::string parse_failure = "failed to parse API CA certificate bundle from " + shown;
  std::vector<PemBlock> blocks;
  try {
    blocks = with_context("invalid PEM certificate bundle", [&] { return read_pem_blocks(text); });
  } catch (...) {
    rethrow_with_context(parse_failure);
  }
  std::size_t certificates = 0;
  std::size_t added = 0;
  for (const auto& block : blocks) {
    if (block.label != "CERTIFICATE") continue;
    ++certificates;
    if (auto cert = parse_der(block.der)) {
      add_anchor(store, cert.get());
      ++added;
    }
  }
  if (certificates == 0) throw Error::wrap(std::make_exception_ptr(Error("invalid PEM certificate bundle")), parse_failure);
  if (added == 0) throw Error(parse_failure);
  if (added < certificates) {
    spdlog::warn(config::log_line("ignored invalid certificates while loading API CA certificate bundle",
                                  {{"path", shown}, {"ignored_certificates", std::to_string(certificates - added)}}));
  }
}

}  // namespace

RootCertStore::RootCertStore(X509_STORE* store, std::function<std::size_t()> unloaded_roots) noexcept
    : store_(store), unloaded_roots_(std::move(unloaded_roots)) {}

RootCertStore::~RootCertStore() { X509_STORE_free(store_); }

std::size_t RootCertStore::anchor_count() const {
  X509_STORE_lock(store_);
  const auto loaded = static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store_)));
  X509_STORE_unlock(store_);
  return loaded + unloaded_roots_();
}

std::shared_ptr<const RootCertStore> load_root_cert_store(const std::optional<std::filesystem::path>& bundle_path) {
  std::unique_ptr<X509_STORE, StoreDeleter> raw(X509_STORE_new());
  if (!raw) throw Error("out of memory");
  // Every certificate of the store is a trust anchor, an intermediate of a private bundle too.
  X509_STORE_set_flags(raw.get(), X509_V_FLAG_PARTIAL_CHAIN);
  const LoadedRoots* loaded = &add_built_in_roots(raw.get());
  auto store = std::make_shared<const RootCertStore>(
      raw.release(), [roots = built_in_roots().size(), loaded] { return roots - loaded->resolved.load(std::memory_order_relaxed); });
  if (bundle_path) add_bundle(store->get(), *bundle_path);
  return store;
}

}  // namespace zarn::control_plane
