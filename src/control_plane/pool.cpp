/*
 * Ranks the control-plane endpoints for callers that try them one after another, and learns from
 * what they report. A caller takes a snapshot from endpoints_in_failover_order and reports each
 * attempt by index through mark_failure or mark_success; these change the cooldowns and the active
 * index from which the next snapshot starts. merge_base_urls appends advertised URLs behind the
 * configured ones. The endpoint list is shared under the asynchronous mutex and the certificate
 * cache under a blocking one of its own, while the recording methods take neither and hand
 * outcomes to the status writer, if there is one.
 */
#include "src/control_plane/pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/crypto/digest.hpp"
#include "core/text/text.hpp"
#include "src/async/time.hpp"
#include "src/config/curl_url.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/certificate.hpp"
#include "src/control_plane/transport.hpp"

namespace zarn::control_plane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A cooldown that ends exactly at `now` counts as over. An expired time point may stay in the
// endpoint, since this comparison alone decides.
bool is_cooling(const ControlPlaneEndpoint& endpoint, Clock::time_point now) {
  return endpoint.cooldown_until && *endpoint.cooldown_until > now;
}

// Why an advertised URL does not join the pool, or none when it may.
std::optional<std::string> refusal_of_replica(std::string_view url, bool require_https) {
  // The length is tested first, so that the parser is not given an oversized text.
  if (url.size() > ControlPlanePool::kMaxReplicaUrlBytes) {
    return fmt::format("longer than {} bytes", ControlPlanePool::kMaxReplicaUrlBytes);
  }
  const auto parsed = config::parse_curl_url(url);
  if (!parsed.url || parsed.url->host.empty() || (parsed.url->scheme != "http" && parsed.url->scheme != "https")) {
    return "not an http or https URL with a host";
  }
  if (require_https && !url.starts_with("https://")) return "HTTPS is required when certificate pins are configured";
  if (!node_secret_may_travel_to(url)) return "neither HTTPS nor a loopback HTTP URL";
  return std::nullopt;
}

// The advertised URLs one refresh refused, told in one warning with a few examples: a reply may
// list any number of them, on every refresh.
class RefusedReplicas {
 public:
  void add(std::string_view url, std::string_view reason) {
    // Counted before the early return: with 10 refusals the warning says 10 and shows the first 3.
    ++count_;
    if (examples_.size() == kExamples) return;
    // Masked before it is cut: a cut inside the user-info would leave no "@" to mask up to.
    const std::string masked = text::mask_url_credentials(url);
    constexpr std::size_t kShown = 128;
    examples_.push_back(fmt::format("{}{} ({})", text::truncate_text_bytes(masked, kShown),
                                    masked.size() > kShown ? "..." : "", reason));
  }

  void warn() const {
    if (count_ == 0) return;
    spdlog::warn(config::log_line("ignoring discovered control plane replicas",
                                  {{"ignored_control_planes", std::to_string(count_)},
                                   {"examples", config::log_list(examples_)}}));
  }

 private:
  static constexpr std::size_t kExamples = 3;
  std::size_t count_ = 0;
  std::vector<std::string> examples_;
};

}  // namespace

// The configured URLs are stored as given, without the checks that advertised ones go through.
// Their number is kept because merge_base_urls subtracts it from the list size to count the
// discovered endpoints.
ControlPlanePool::ControlPlanePool(const asio::any_io_executor& executor, std::vector<std::string> base_urls,
                                   Duration base_cooldown, Duration max_cooldown, bool require_https,
                                   std::vector<std::string> certificate_pins,
                                   std::shared_ptr<status::AgentStatusWriter> status_writer)
    : base_cooldown_(base_cooldown),
      max_cooldown_(max_cooldown),
      certificate_pins_(certificate_pins.begin(), certificate_pins.end()),
      require_https_(require_https),
      status_writer_(std::move(status_writer)),
      mutex_(executor),
      configured_count_(base_urls.size()) {
  endpoints_.reserve(base_urls.size());
  for (auto& url : base_urls) endpoints_.push_back({.base_url = std::move(url)});
}

// Folds the stored index into the list, as mark_success stores the index it is given even when
// that lies outside. `count` must not be zero, or the modulo would divide by zero. Relaxed
// ordering is enough because the callers hold mutex_, which already orders these accesses.
std::size_t ControlPlanePool::active_position(std::size_t count) const noexcept {
  return active_index_.load(std::memory_order_relaxed) % count;
}

asio::awaitable<std::vector<EndpointRef>> ControlPlanePool::endpoints_in_failover_order() {
  auto lock = co_await mutex_.lock();
  std::vector<EndpointRef> ready;
  std::vector<EndpointRef> cooling;
  const std::size_t count = endpoints_.size();
  if (count == 0) co_return ready;
  const std::size_t active = active_position(count);
  const auto now = Clock::now();
  // With four endpoints and position 2 active, the ring visits 2, 3, 0, 1; if 3 is cooling, the
  // result is 2, 0, 1, 3. Cooling endpoints go last instead of being left out, so a caller still
  // has something to try when all of them are cooling.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t position = (active + i) % count;
    auto& list = is_cooling(endpoints_[position], now) ? cooling : ready;
    list.push_back({position, endpoints_[position].base_url});
  }
  ready.insert(ready.end(), std::make_move_iterator(cooling.begin()), std::make_move_iterator(cooling.end()));
  co_return ready;
}

asio::awaitable<std::optional<FailureMark>> ControlPlanePool::mark_failure(std::size_t index) {
  auto lock = co_await mutex_.lock();
  const std::size_t count = endpoints_.size();
  if (index >= count) co_return std::nullopt;
  auto& endpoint = endpoints_[index];
  // The count stops at its maximum: wrapping to zero would make an endpoint that has failed for
  // long look fresh to failure_cooldown.
  if (endpoint.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++endpoint.consecutive_failures;
  FailureMark mark{.cooldown = failure_cooldown(base_cooldown_, max_cooldown_, endpoint.consecutive_failures)};
  endpoint.cooldown_until = async::deadline_after(mark.cooldown);
  // The active role moves only if the failing endpoint holds it and there is another to take it. A
  // failure elsewhere changes just that endpoint's count and cooldown.
  if (count >= 2 && active_position(count) == index) {
    const auto now = Clock::now();
    // The direct neighbour is the fallback when all the others are cooling. With three endpoints
    // and index 1 failing, 2 is looked at first and then 0; if both are cooling, 2 takes over.
    std::size_t next = (index + 1) % count;
    for (std::size_t step = 1; step < count; ++step) {
      const std::size_t position = (index + step) % count;
      if (!is_cooling(endpoints_[position], now)) {
        next = position;
        break;
      }
    }
    active_index_.store(next, std::memory_order_relaxed);
    mark.new_active_base_url = endpoints_[next].base_url;
  }
  co_return mark;
}

asio::awaitable<std::optional<std::string>> ControlPlanePool::mark_success(std::size_t index) {
  auto lock = co_await mutex_.lock();
  const bool known = index < endpoints_.size();
  if (known) {
    endpoints_[index].consecutive_failures = 0;
    endpoints_[index].cooldown_until.reset();
  }
  // The exchange yields the former index, which tells whether this call moved the role. A success
  // on the endpoint that is already active returns none, so a caller can announce a promotion just
  // when one happens.
  const std::size_t previous = active_index_.exchange(index, std::memory_order_relaxed);
  if (previous != index && known) co_return endpoints_[index].base_url;
  co_return std::nullopt;
}

// Returns copies in list order, configured endpoints first, so the result stays usable after the
// lock is released.
asio::awaitable<std::vector<std::string>> ControlPlanePool::base_urls() {
  auto lock = co_await mutex_.lock();
  std::vector<std::string> urls;
  urls.reserve(endpoints_.size());
  for (const auto& endpoint : endpoints_) urls.push_back(endpoint.base_url);
  co_return urls;
}

asio::awaitable<std::string> ControlPlanePool::active_base_url() {
  auto lock = co_await mutex_.lock();
  if (endpoints_.empty()) co_return std::string();
  co_return endpoints_[active_position(endpoints_.size())].base_url;
}

// Filtering, appending and copying the list happen under the lock. The status writer is called
// with the copies after the lock's scope has ended, so other tasks do not wait for the pool while
// it works.
asio::awaitable<std::vector<std::string>> ControlPlanePool::merge_base_urls(std::vector<std::string> advertised) {
  std::vector<std::string> appended;
  std::vector<std::string> all;
  std::optional<std::string> active;
  {
    auto lock = co_await mutex_.lock();
    std::unordered_set<std::string> known;
    known.reserve(endpoints_.size() + std::min(advertised.size(), kMaxDiscoveredEndpoints));
    for (const auto& endpoint : endpoints_) known.insert(endpoint.base_url);
    RefusedReplicas refused;
    std::size_t beyond_limit = 0;
    for (auto& url : advertised) {
      if (const auto reason = refusal_of_replica(url, require_https_)) {
        refused.add(url, *reason);
        continue;
      }
      // This also catches a URL repeated within one reply, because accepted ones are inserted into
      // `known` below. It comes before the limit test so that URLs already held are not counted as
      // beyond the limit.
      if (known.contains(url)) continue;
      // With 2 configured endpoints and 66 in the list, 64 are discovered and no further one is
      // taken. The loop still runs on, to count the rest for the warning.
      if (endpoints_.size() - configured_count_ >= kMaxDiscoveredEndpoints) {
        ++beyond_limit;
        continue;
      }
      // The set and the endpoint take copies; the move into `appended` has to come last, since it
      // gives the text away.
      known.insert(url);
      endpoints_.push_back({.base_url = url});
      appended.push_back(std::move(url));
    }
    refused.warn();
    if (beyond_limit > 0 && !discovery_limit_warned_) {
      discovery_limit_warned_ = true;
      spdlog::warn(config::log_line("ignoring discovered control plane replicas beyond the limit",
                                    {{"limit", std::to_string(kMaxDiscoveredEndpoints)},
                                     {"ignored_control_planes", std::to_string(beyond_limit)}}));
    }
    all.reserve(endpoints_.size());
    for (const auto& endpoint : endpoints_) all.push_back(endpoint.base_url);
    if (!endpoints_.empty()) active = endpoints_[active_position(endpoints_.size())].base_url;
  }
  // Runs even when nothing was appended, so the writer receives the full list and the active URL
  // on each merge.
  if (status_writer_) {
    try {
      status_writer_->record_control_planes(std::move(all), std::move(active));
    } catch (const std::exception&) {
      // The pool is merged either way; the next successful write carries the list.
    }
  }
  co_return appended;
}

// An attempt that brought no answer has no status and is passed on as 0.
void ControlPlanePool::record_transport_error(const std::string& base_url, std::optional<std::uint16_t> status,
                                              std::string error,
                                              std::optional<std::string> new_active_base_url) const {
  if (!status_writer_) return;
  try {
    status_writer_->record_transport_error(base_url, status.value_or(0), std::move(error),
                                           std::move(new_active_base_url));
  } catch (const std::exception&) {
    // Recording never affects the request it describes.
  }
}

void ControlPlanePool::record_transport_success(const std::string& base_url, std::uint16_t status,
                                                std::optional<models::ControlPlaneTlsObservation> observation) const {
  if (!status_writer_) return;
  try {
    // One mutate call sets the success fields and clears the last error, so the two are changed
    // together. The callback moves from `observation`, so it relies on running once.
    status_writer_->mutate([&](models::AgentStatusSnapshot& s) {
      s.active_control_plane = base_url;
      s.last_control_plane_success_at = UtcTime::now();
      s.last_control_plane_error_at.reset();
      s.last_control_plane_error.reset();
      s.last_control_plane_http_status = status;
      s.last_observed_control_plane_tls = std::move(observation);
    });
  } catch (const std::exception&) {
    // Recording never affects the request it describes.
  }
}

std::optional<models::ControlPlaneTlsObservation> ControlPlanePool::observed_tls_from_response(
    const std::string& base_url, const HttpResponse& response) const {
  return observed_tls(base_url, response.peer_certificate);
}

// Looks the leaf up and, on a miss, hashes and parses it with no lock held. Two threads that miss
// on the same leaf at once both do that work, and emplace keeps an entry that is already there.
std::optional<models::ControlPlaneTlsObservation> ControlPlanePool::observed_tls(
    const std::string& base_url, const std::optional<std::string>& peer_certificate) const {
  if (!peer_certificate) return std::nullopt;
  const auto& der = *peer_certificate;
  std::optional<KnownCertificate> known;
  {
    const std::lock_guard lock(certificates_mutex_);
    // The entry is copied out, because another thread may clear the map as soon as the lock is
    // released.
    if (const auto found = known_certificates_.find(der); found != known_certificates_.end()) known = found->second;
  }
  if (!known) {
    known = KnownCertificate{.sha256 = crypto::sha256_hex(der), .metadata = std::nullopt};
    try {
      known->metadata =
          parse_der_certificate_metadata(std::span(reinterpret_cast<const unsigned char*>(der.data()), der.size()));
    } catch (const std::exception&) {
      // An unreadable certificate still yields its digest and pin match.
    }
    const std::lock_guard lock(certificates_mutex_);
    // A full cache is emptied as a whole, which bounds it without tracking use: after 16 different
    // leaves, the 17th starts it anew.
    if (known_certificates_.size() >= kKnownCertificates) known_certificates_.clear();
    known_certificates_.emplace(der, *known);
  }
  models::ControlPlaneTlsObservation observation{.base_url = base_url, .sha256 = std::move(known->sha256)};
  if (known->metadata) {
    observation.subject = std::move(known->metadata->subject);
    observation.not_after = known->metadata->not_after;
  }
  // Left unset when there are no pins, so that a missing pin check does not read as a mismatch.
  // The digest is read from the observation because it was moved there from `known`.
  if (!certificate_pins_.empty()) observation.pin_matched = certificate_pins_.contains(*observation.sha256);
  return observation;
}

}  // namespace zarn::control_plane
