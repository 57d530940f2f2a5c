/*
 * Adds replicas that the control plane advertises to the pool of base URLs, and keeps doing so on
 * a ticker. Each round of the loop awaits one refresh as a captured exception, so a failed round
 * costs a warning and the next tick tries again.
 */
#include "src/control_plane/discovery.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/models/control_plane_records.hpp"
#include "src/async/interval_ticker.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"

namespace zarn::control_plane {

namespace asio = boost::asio;

asio::awaitable<void> refresh_control_plane_replicas(HttpClientHandle client, PoolHandle pool) {
  auto replicas = co_await get_json_with_failover<std::vector<models::ControlPlaneReplicaDiscoveryView>>(
      client, pool, "/v1/control-plane/replicas", std::nullopt);
  std::vector<std::string> advertised;
  advertised.reserve(replicas.size());
  for (auto& replica : replicas) advertised.push_back(std::move(replica.advertise_url));
  // Only the URLs that the merge reports as appended are logged, so a round that finds nothing new
  // stays silent.
  const auto appended = co_await pool->merge_base_urls(std::move(advertised));
  if (!appended.empty()) {
    spdlog::info(config::log_line("discovered additional control plane replicas",
                                  {{"discovered_control_planes", config::log_list(appended)}}));
  }
}

asio::awaitable<void> control_plane_discovery_loop(config::Cli cli, HttpClientHandle client, PoolHandle pool) {
  // An interval of 0 becomes 1 second, so the ticker never gets an empty period.
  const auto period = async::saturating_seconds(std::max<std::uint64_t>(cli.control_plane_discovery_interval_secs, 1));
  async::IntervalTicker ticker(co_await asio::this_coro::executor, period);
  co_await ticker.tick();  // the first tick comes at once; the first refresh one period later
  for (;;) {
    co_await ticker.tick();
    const std::exception_ptr failure = co_await async::failure_of(refresh_control_plane_replicas(client, pool));
    if (!failure) continue;
    const auto state = co_await asio::this_coro::cancellation_state;
    // A cancelled refresh also arrives here as a failure. Without this check it would be logged
    // like a network error instead of ending the loop.
    if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      spdlog::warn(config::log_line("control plane replica discovery failed", {{"error", config::format_error_detail(e)}}));
    }
  }
}

}  // namespace zarn::control_plane
