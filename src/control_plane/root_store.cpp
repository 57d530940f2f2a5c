#include "src/control_plane/root_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "src/config/logging.hpp"

namespace zarn::control_plane {

namespace {

constexpr std::string_view kWebPkiRootsPem =
#include "zarn/web_pki_roots.inc"
    ;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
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

void add_built_in_roots(X509_STORE* store) {
  for (const auto& block : read_pem_blocks(kWebPkiRootsPem)) {
    if (block.label != "CERTIFICATE") continue;
    if (auto cert = parse_der(block.der)) add_anchor(store, cert.get());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string("cannot open file: ") + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Error(std::string("cannot read file: ") + std::strerror(errno));
  return std::move(out).str();
}

void add_bundle(X509_STORE* store, const std::filesystem::path& path) {
  const std::string shown = path.string();
  const std::string text = with_context("failed to read API CA certificate bundle from " + shown,
                                        [&] { return read_file(path); });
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

RootCertStore::RootCertStore(X509_STORE* store) noexcept : store_(store) {}

RootCertStore::~RootCertStore() { X509_STORE_free(store_); }

std::size_t RootCertStore::anchor_count() const {
  X509_STORE_lock(store_);
  const auto count = static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store_)));
  X509_STORE_unlock(store_);
  return count;
}

std::shared_ptr<const RootCertStore> load_root_cert_store(const std::optional<std::filesystem::path>& bundle_path) {
  X509_STORE* raw = X509_STORE_new();
  if (raw == nullptr) throw Error("out of memory");
  auto store = std::make_shared<const RootCertStore>(raw);
  // Every certificate of the store is a trust anchor, an intermediate of a private bundle too.
  X509_STORE_set_flags(raw, X509_V_FLAG_PARTIAL_CHAIN);
  add_built_in_roots(raw);
  if (bundle_path) add_bundle(raw, *bundle_path);
  return store;
}

}  // namespace zarn::control_plane
