#include "src/control_plane/root_store.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// The built-in roots of one subject name, as the program carries them. Roots that share a
// subject (a re-keyed root under its old name) go into a store together.
struct BuiltInSubject {
  X509NamePtr name;
  std::vector<std::vector<unsigned char>> ders;
};

struct BuiltInRoots {
  std::vector<BuiltInSubject> subjects;  // ordered by X509_NAME_cmp
  std::size_t count = 0;                 // roots over all subjects
};

bool name_less(const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) < 0; }

// Decoded once per process; immutable after.
const BuiltInRoots& built_in_roots() {
  static const BuiltInRoots roots = [] {
    std::vector<std::pair<X509NamePtr, std::vector<unsigned char>>> named;
    for (auto& block : read_pem_blocks(kWebPkiRootsPem)) {
      if (block.label != "CERTIFICATE") continue;
      if (X509NamePtr subject = subject_of(block.der)) named.emplace_back(std::move(subject), std::move(block.der));
    }
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return name_less(a.first.get(), b.first.get()); });
    BuiltInRoots table;
    table.count = named.size();
    for (auto& [subject, der] : named) {
      if (table.subjects.empty() || X509_NAME_cmp(table.subjects.back().name.get(), subject.get()) != 0) {
        table.subjects.push_back({std::move(subject), {}});
      }
      table.subjects.back().ders.push_back(std::move(der));
    }
    return table;
  }();
  return roots;
}

// The index of the built-in subject equal to `name`, if any.
std::optional<std::size_t> built_in_subject(const X509_NAME* name) {
  const auto& subjects = built_in_roots().subjects;
  const auto it = std::lower_bound(subjects.begin(), subjects.end(), name,
                                   [](const BuiltInSubject& s, const X509_NAME* n) { return name_less(s.name.get(), n); });
  if (it == subjects.end() || X509_NAME_cmp(it->name.get(), name) != 0) return std::nullopt;
  return static_cast<std::size_t>(it - subjects.begin());
}

// The built-in roots one store has loaded. Owned by the store's lookup and freed with it, since
// TLS contexts may hold the store after its RootCertStore is gone.
//
// OpenSSL reads the store's certificates by subject around the lookup, not through it: a
// verification that finds one certificate of a subject in the store never asks the lookup, and
// then takes the certificates of that subject it finds there as all there are. So the roots of
// one subject enter the store in one locked step, never one at a time.
struct LoadedRoots {
  explicit LoadedRoots(std::size_t subjects) : once(new std::once_flag[subjects]), first(subjects, nullptr) {}
  ~LoadedRoots() {
    for (X509* cert : first) X509_free(cert);
  }
  std::unique_ptr<std::once_flag[]> once;  // one per built-in subject
  std::vector<X509*> first;                // a loaded root of each subject, written under its once_flag
  std::size_t unloaded = built_in_roots().count;  // roots not in the store yet; guarded by the store's lock
};

X509_OBJECT* certificate_object(X509* cert) {
  X509_OBJECT* object = X509_OBJECT_new();
  if (object != nullptr && X509_OBJECT_set1_X509(object, cert) == 1) return object;
  X509_OBJECT_free(object);
  return nullptr;
}

// Adds every built-in root of subject `index` to `store` at once, the first time only; other
// threads asking for the same subject meanwhile wait. Returns a root of that subject, if any
// of them parses.
X509* load_built_in_subject(X509_STORE* store, LoadedRoots& loaded, std::size_t index) {
  std::call_once(loaded.once[index], [&] {
    const auto& ders = built_in_roots().subjects[index].ders;
    std::vector<X509_OBJECT*> objects;
    for (const auto& der : ders) {
      X509Ptr cert = parse_der(der);
      if (!cert) continue;
      if (X509_OBJECT* object = certificate_object(cert.get())) objects.push_back(object);
      if (loaded.first[index] == nullptr) loaded.first[index] = cert.release();
    }
    X509_STORE_lock(store);
    STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(store);
    for (X509_OBJECT*& object : objects) {
      // The same certificate from a private bundle is already there.
      if (X509_OBJECT_retrieve_match(held, object) == nullptr && sk_X509_OBJECT_push(held, object) > 0) {
        object = nullptr;
      }
    }
    loaded.unloaded -= ders.size();
    X509_STORE_unlock(store);
    for (X509_OBJECT* object : objects) X509_OBJECT_free(object);
  });
  return loaded.first[index];
}

// The lookup OpenSSL calls when a verification needs certificates of subject `name` that the
// store does not hold: every built-in root of that subject is added, and one of them handed back.
int find_built_in_roots(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto index = built_in_subject(name);
  if (!index) return 0;
  auto* loaded = static_cast<LoadedRoots*>(X509_LOOKUP_get_method_data(lookup));
  X509* found = load_built_in_subject(X509_LOOKUP_get_store(lookup), *loaded, *index);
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
LoadedRoots& add_built_in_roots(X509_STORE* store) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, built_in_roots_method());
  if (lookup == nullptr) throw Error("out of memory");
  auto loaded = std::make_unique<LoadedRoots>(built_in_roots().subjects.size());
  X509_LOOKUP_set_method_data(lookup, loaded.get());
  return *loaded.release();
}

void add_bundle(X509_STORE* store, LoadedRoots& loaded, const std::filesystem::path& path) {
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
      // A bundle certificate named like a built-in root would hide that root from the lookup.
      if (const auto index = built_in_subject(X509_get_subject_name(cert.get()))) {
        load_built_in_subject(store, loaded, *index);
      }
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
  const auto count = static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store_))) + unloaded_roots_();
  X509_STORE_unlock(store_);
  return count;
}

std::shared_ptr<const RootCertStore> load_root_cert_store(const std::optional<std::filesystem::path>& bundle_path) {
  std::unique_ptr<X509_STORE, StoreDeleter> raw(X509_STORE_new());
  if (!raw) throw Error("out of memory");
  // Every certificate of the store is a trust anchor, an intermediate of a private bundle too.
  X509_STORE_set_flags(raw.get(), X509_V_FLAG_PARTIAL_CHAIN);
  LoadedRoots* loaded = &add_built_in_roots(raw.get());
  auto store = std::make_shared<const RootCertStore>(raw.release(), [loaded] { return loaded->unloaded; });
  if (bundle_path) add_bundle(store->get(), *loaded, *bundle_path);
  return store;
}

}  // namespace zarn::control_plane
