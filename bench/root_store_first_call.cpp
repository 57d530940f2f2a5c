// The control-plane trust anchors' cost to a fresh process, timed from within: building the
// store (the first one decodes the table of built-in roots) and the first verification that
// needs a built-in root (which loads that root into the store). The certificate verified is
// parsed before, as a handshake parses the server's chain before it verifies it. Prints each
// step's real and CPU time ("store_us <n> store_cpu_us <n> ...") for root_store_bench, which
// starts it.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/encoding/base64.hpp"
#include "src/control_plane/root_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_now_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Real and CPU time of one step, printed as "<name>_us <real> <name>_cpu_us <cpu> ".
class Step {
 public:
  explicit Step(const char* name) : name_(name), start_(Clock::now()), cpu_start_(cpu_now_us()) {}
  void print() const {
    const double real = std::chrono::duration<double, std::micro>(Clock::now() - start_).count();
    std::printf("%s_us %.1f %s_cpu_us %.1f ", name_, real, name_, cpu_now_us() - cpu_start_);
  }

 private:
  const char* name_;
  Clock::time_point start_;
  double cpu_start_;
};

// The DER bytes of the bundle's first certificate, read without OpenSSL, so that nothing of
// OpenSSL runs before the timed steps.
std::string first_certificate_der() {
  std::ifstream file(ZARN_WEB_PKI_BUNDLE);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const auto start = text.find(begin);
  const auto end = text.find("-----END CERTIFICATE-----", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  std::string base64;
  for (const char c : text.substr(start + begin.size(), end - start - begin.size())) {
    if (c != '\n' && c != '\r') base64 += c;
  }
  const auto bytes = zarn::encoding::decode_base64(base64);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int main() {
  const std::string der = first_certificate_der();

  Step store_step("store");
  const auto store = zarn::control_plane::load_root_cert_store(std::nullopt);
  store_step.print();

  Step parse_step("peer_parse");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> peer(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!peer) return 1;
  parse_step.print();

  Step verify_step("verify");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store->get(), peer.get(), nullptr);
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(ctx.get()) != 1) return 2;
  verify_step.print();
  std::printf("\n");
  return 0;
}
