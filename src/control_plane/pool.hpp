#pragma once
// ControlPlanePool: the control-plane endpoints (configured, then discovered) with their
// failure counts and cooldowns, the active endpoint, and where transport outcomes are recorded.
//
//          mark_failure (cooldown = failure_cooldown(n))
//   ready ───────────────────────────────────────────► cooling
//     ▲  ◄── cooldown passes (failure count kept) ───────┘
//     └───── mark_success (count reset, becomes active) ◄─┘
//
// Positions never change: the list only grows, so an index handed out stays valid.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/control_plane_records.hpp"
#include "src/async/async_mutex.hpp"
#include "src/control_plane/certificate.hpp"
#include "src/control_plane/cooldown.hpp"
#include "src/control_plane/http_client.hpp"
#include "src/status/status_writer.hpp"

namespace zarn::control_plane {

struct ControlPlaneEndpoint {
  std::string base_url;
  std::optional<std::chrono::steady_clock::time_point> cooldown_until;
  std::uint32_t consecutive_failures = 0;
};

struct EndpointRef {
  std::size_t index;
  std::string base_url;
  bool operator==(const EndpointRef&) const = default;
};

struct FailureMark {
  Duration cooldown;
  // The endpoint that took over the active role, when it moved.
  std::optional<std::string> new_active_base_url;
};

// Thread-safe: every task may call any operation at once. The endpoint list sits behind an
// asynchronous lock taken once per operation and never held across a request; the settings
// fixed at construction are read without it.
class ControlPlanePool {
 public:
  ControlPlanePool(const boost::asio::any_io_executor& executor, std::vector<std::string> base_urls,
                   Duration base_cooldown, Duration max_cooldown, bool require_https,
                   std::vector<std::string> certificate_pins,
                   std::shared_ptr<status::AgentStatusWriter> status_writer);

  // Ready endpoints, then cooling ones, each in ring order from the active endpoint.
  boost::asio::awaitable<std::vector<EndpointRef>> endpoints_in_failover_order();
  // None when `index` is outside the list.
  boost::asio::awaitable<std::optional<FailureMark>> mark_failure(std::size_t index);
  // The endpoint's base URL when it became the active one through this call.
  boost::asio::awaitable<std::optional<std::string>> mark_success(std::size_t index);

  boost::asio::awaitable<std::vector<std::string>> base_urls();
  boost::asio::awaitable<std::string> active_base_url();

  // At most this many discovered endpoints join the configured ones: each is tried, recorded
  // and mirrored into the status file, so a peer must not be able to add them without bound.
  static constexpr std::size_t kMaxDiscoveredEndpoints = 64;

  // A discovered URL longer than this is refused: each is kept, tried, logged and mirrored into
  // the status file, where no real base URL comes near it.
  static constexpr std::size_t kMaxReplicaUrlBytes = 2048;

  // Appends advertised URLs not held yet (byte-exact comparison) and mirrors the list into the
  // status file. Refused, with one warning per merge that counts them: URLs longer than
  // kMaxReplicaUrlBytes, those that are not http(s) with a host as libcurl reads them, those
  // the node secret may not travel to (and plain http at all when pins are configured). Those
  // beyond kMaxDiscoveredEndpoints are dropped with one warning for the pool's life. Returns the
  // appended. Linear in the list sizes.
  boost::asio::awaitable<std::vector<std::string>> merge_base_urls(std::vector<std::string> advertised);

  // Status-file recording of one exchange; never fails, never affects the request.
  void record_transport_error(const std::string& base_url, std::optional<std::uint16_t> status, std::string error,
                              std::optional<std::string> new_active_base_url) const;
  void record_transport_success(const std::string& base_url, std::uint16_t status,
                                std::optional<models::ControlPlaneTlsObservation> observation) const;
  // What the response showed of the server's leaf; none without a certificate (insecure mode,
  // plain HTTP).
  std::optional<models::ControlPlaneTlsObservation> observed_tls_from_response(const std::string& base_url,
                                                                                   const HttpResponse& response) const;
  // The same from the leaf certificate (DER) an answer carried, streamed answers included.
  std::optional<models::ControlPlaneTlsObservation> observed_tls(
      const std::string& base_url, const std::optional<std::string>& peer_certificate) const;

  bool require_https() const noexcept { return require_https_; }
  const std::shared_ptr<status::AgentStatusWriter>& status_writer() const noexcept { return status_writer_; }

 private:
  std::size_t active_position(std::size_t count) const noexcept;

  const Duration base_cooldown_;
  const Duration max_cooldown_;
  const std::set<std::string> certificate_pins_;
  const bool require_https_;
  const std::shared_ptr<status::AgentStatusWriter> status_writer_;
  async::AsyncMutex mutex_;
  const std::size_t configured_count_;
  std::vector<ControlPlaneEndpoint> endpoints_;  // guarded by mutex_
  bool discovery_limit_warned_ = false;          // guarded by mutex_
  std::atomic<std::size_t> active_index_{0};     // changed only under mutex_
  // The leaf certificates seen so far, by their DER: its digest, and what it says (none for one
  // that cannot be read). Reading a certificate decodes its public key through OpenSSL's provider
  // machinery, dearer than all the rest of an exchange's bookkeeping, and a control plane shows
  // the same leaf on every answer, which is then found by comparing bytes, without hashing them.
  // A blocking lock held for one lookup or insertion.
  struct KnownCertificate {
    std::string sha256;
    std::optional<CertificateMetadata> metadata;
  };
  static constexpr std::size_t kKnownCertificates = 16;
  mutable std::mutex certificates_mutex_;
  mutable std::map<std::string, KnownCertificate> known_certificates_;  // guarded
};

}  // namespace zarn::control_plane
