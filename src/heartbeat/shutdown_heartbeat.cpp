/*
 * Sends one heartbeat outside the periodic loop and acts on its answer. The job count and draining
 * flag are read first, the body is built from them, and only then is the session taken and the
 * request posted. A failed exchange leaves by exception, so nothing is logged or reconciled from
 * it.
 */
#include "src/heartbeat/shutdown_heartbeat.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "src/config/logging.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/heartbeat/cancellation_log.hpp"
#include "src/heartbeat/heartbeat_payload.hpp"
#include "src/model_cache/cache_policy.hpp"

namespace zarn::heartbeat {

boost::asio::awaitable<void> send_heartbeat_once(const context::AgentRuntimeContext& context,
                                                 const context::SharedJobState& jobs) {
  // The two relaxed loads are independent, so the count and the flag need not belong to the same
  // instant.
  const std::uint16_t active_jobs = jobs.active_jobs.load(std::memory_order_relaxed);
  const bool draining = jobs.draining.load(std::memory_order_relaxed);
  const auto body =
      co_await heartbeat_payload_with_diagnostics(context.cli, context.runtime, active_jobs, draining, nullptr);
  // Taken after the body is built, so a session replaced in the meantime is the one used. The node
  // id in the path and the secret come from the same snapshot and therefore belong together.
  const auto session = co_await context::snapshot_session(context.session);
  std::string path = control_plane::node_api_path(session.node_id, "heartbeat");
  auto answer = co_await control_plane::post_json<models::NodeHeartbeatResponse>(
      context.http_client, context.control_plane_pool, std::move(path), body, session.node_secret);

  const std::vector<Uuid>& cancelled = answer.cancel_request_ids;
  // Above the limit the full number is logged beside the id text; at or below it the ids stand
  // alone, and an empty list logs nothing.
  if (cancelled.size() > kLoggedCancellationLimit) {
    spdlog::info(config::log_line("shutdown heartbeat returned outstanding cancel requests",
                                  {{"cancel_request_ids", logged_cancellation_ids(cancelled)},
                                   {"cancel_request_count", std::to_string(cancelled.size())}}));
  } else if (!cancelled.empty()) {
    spdlog::info(config::log_line("shutdown heartbeat returned outstanding cancel requests",
                                  {{"cancel_request_ids", logged_cancellation_ids(cancelled)}}));
  }
  model_cache::log_cache_policy_hint(answer.cache_policy_hint);
  // Moves the actions out of the answer, so this comes after the other fields have been read.
  co_await context.runtime.reconcile_model_actions(std::move(answer.model_actions));
}

}  // namespace zarn::heartbeat
