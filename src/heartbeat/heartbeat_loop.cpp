/*
 * Sends heartbeats one after the other and turns each outcome into registry entries and log lines.
 * The loop awaits a whole beat before it waits for the next tick. A beat holds on to one job count
 * and one session snapshot from request to outcome, so the answer or the failure is judged by what
 * was really sent. Aborts are told apart from failures at each place where an exception is kept,
 * and are passed up instead of logged.
 */
#include "src/heartbeat/heartbeat_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "src/async/interval_ticker.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/heartbeat/heartbeat_answer.hpp"
#include "src/heartbeat/heartbeat_payload.hpp"
#include "src/identity/session_recovery.hpp"

namespace zarn::heartbeat {
namespace {

namespace asio = boost::asio;
using models::NodeDiagnosticCode;
using models::NodeDiagnosticSeverity;
using models::NodeOperatorActionKind;

// The failure branch of a beat sent with `session`.
asio::awaitable<void> record_failed_beat(const context::AgentRuntimeContext& context,
                                         status::AgentDiagnosticsRegistry& registry,
                                         const context::AgentSession& session,
                                         const std::exception_ptr& failure) {
  const std::string failure_text = format_error_chain(failure);
  // Both entries are made for a refused session as well; the delivery issue stays open until
  // apply_heartbeat_response resolves it on a later answered beat.
  registry.record_transport_failure(failure_text);
  registry.upsert_issue(NodeDiagnosticCode::HeartbeatReportFailed, NodeDiagnosticSeverity::Error,
                        "Heartbeat reports are failing",
                        "The agent cannot deliver heartbeat updates to the control plane.",
                        {.suggested_actions = {NodeOperatorActionKind::RerunPreflight}, .technical_detail = failure_text});
  // Session recovery is only for a refused session; after other failures the next tick simply
  // tries again.
  if (!identity::is_node_session_rejection_error(failure)) {
    spdlog::warn(config::log_line("heartbeat failed", {{"error", config::format_error_detail(failure)}}));
    co_return;
  }

  registry.upsert_issue(NodeDiagnosticCode::NodeAuthFailed, NodeDiagnosticSeverity::Critical,
                        "Node authentication failed", "The control plane rejected this node session.",
                        {.suggested_actions = {NodeOperatorActionKind::RerunPreflight}, .technical_detail = failure_text});
  // Recovery is given the session this beat was sent with, since the shared one may have changed
  // after the snapshot.
  const std::exception_ptr recovery_failure = co_await async::failure_of(identity::recover_session(context, session));
  if (!recovery_failure) {
    // The refused beat is not sent again: the next beat takes a new snapshot and so uses the
    // recovered session.
    registry.resolve_issue(NodeDiagnosticCode::NodeAuthFailed, std::nullopt, "The node session recovered successfully.");
    co_return;
  }
  // A recovery cut short by an abort must not be logged as a failed one.
  co_await async::throw_if_cancelled();
  spdlog::warn(config::log_line("heartbeat session recovery failed",
                                {{"recovery_error", config::format_error_detail(recovery_failure)}}));
  spdlog::warn(config::log_line("heartbeat failed", {{"error", config::format_error_detail(failure)}}));
}

}  // namespace

asio::awaitable<void> heartbeat_once(const context::AgentRuntimeContext& context,
                                     const context::SharedJobStateHandle& jobs,
                                     const std::shared_ptr<status::AgentDiagnosticsRegistry>& registry) {
  // Read once, so the body and the later check on queued work use the same count even if jobs
  // start or end during the request.
  const std::uint16_t active_jobs = jobs->active_jobs.load(std::memory_order_relaxed);
  const bool draining = jobs->draining.load(std::memory_order_relaxed);
  const auto body =
      co_await heartbeat_payload_with_diagnostics(context.cli, context.runtime, active_jobs, draining, registry);
  // Taken after the body is built, which may wait for several reports, so the session is as recent
  // as possible. The node id in the path and the secret come from this one snapshot and therefore
  // belong together.
  const context::AgentSession session = co_await context::snapshot_session(context.session);
  std::string path = control_plane::node_api_path(session.node_id, "heartbeat");

  std::optional<models::NodeHeartbeatResponse> answer;
  std::exception_ptr failure;
  try {
    answer = co_await control_plane::post_json<models::NodeHeartbeatResponse>(
        context.http_client, context.control_plane_pool, std::move(path), body, session.node_secret);
  } catch (...) {
    failure = std::current_exception();
  }
  // Applied outside the try block, so an exception from this step is not recorded as a failed
  // delivery.
  if (answer) {
    co_await apply_heartbeat_response(context, registry, jobs->running_jobs, active_jobs, std::move(*answer));
    co_return;
  }
  // An aborted beat is no failed beat.
  co_await async::throw_if_cancelled();
  co_await record_failed_beat(context, *registry, session, failure);
}

// The arguments are taken by value because the loop keeps using them long after the call that
// started it.
asio::awaitable<void> heartbeat_loop(context::AgentRuntimeContext context, context::SharedJobStateHandle jobs,
                                     std::shared_ptr<status::AgentDiagnosticsRegistry> registry) {
  // A configured interval of 0 becomes 1 second, so the loop cannot run without a pause.
  const auto period = async::saturating_seconds(std::max<std::uint64_t>(context.cli.heartbeat_interval_secs, 1));
  async::IntervalTicker ticker(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await ticker.tick();
    // A beat handles its own failures; whatever still escapes it must not end the loop.
    const std::exception_ptr failure = co_await async::failure_of(heartbeat_once(context, jobs, registry));
    if (!failure) continue;
    // An abort is thrown on here and ends the loop; after any other failure the loop logs it and
    // waits for the next tick.
    co_await async::throw_if_cancelled();
    spdlog::warn(config::log_line("heartbeat failed", {{"error", config::format_error_detail(failure)}}));
  }
}

}  // namespace zarn::heartbeat
