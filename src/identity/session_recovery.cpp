/*
 * Tells whether a failed request means that the control plane refused the session, and obtains a
 * replacement if so. recover_session runs the recovery against the stop signal, while
 * recover_under_lock does the work, one caller at a time. The session that was refused serves as
 * the key throughout: it is compared with the shared one once the lock is held and again at the
 * swap. The status file and session file are written only after the swap has succeeded.
 */
#include "src/identity/session_recovery.hpp"

#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/identity/enrollment_recovery.hpp"
#include "src/identity/registration.hpp"
#include "src/identity/session_file.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::snapshot_session;
using context::update_session_if_unchanged;

namespace {

constexpr std::string_view kStopped = "the agent is stopping: the node session is not recovered";

// The status file and the session file, in that order. Returns the save failure, if any; a
// status file that cannot be written does not matter here.
std::exception_ptr record_recovered_session(const control_plane::ControlPlanePool& pool,
                                            const std::filesystem::path& session_path, const AgentSession& session) {
  if (const auto& writer = pool.status_writer()) {
    try {
      writer->update_node_identity(session.node_id);
    } catch (const std::exception&) {
    }
  }
  try {
    save_session(session_path, session);
  } catch (...) {
    // Returned rather than thrown, so that the caller can log it and still report the recovery as
    // done.
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool is_node_session_rejection_error(const std::exception& error) {
  const auto* answer = find_cause<control_plane::AgentError>(error);
  if (answer == nullptr) return false;
  const std::string_view body = answer->body();
  const bool node_not_found = body.find("node not found") != std::string_view::npos;
  // The status and the body must both match. A 404 with "node not found" is a rejection, but a 404
  // with another body, such as one for an unknown route, is not, and neither is a 404 with
  // "invalid node secret", which counts only under 401.
  switch (answer->status()) {
    case 404:
      return node_not_found;
    case 401:
      return node_not_found || body.find("invalid node secret") != std::string_view::npos;
    default:
      return false;
  }
}

bool is_node_session_rejection_error(const std::exception_ptr& error) {
  return with_caught_exception(
      error, [](const std::exception& caught) { return is_node_session_rejection_error(caught); }, false);
}

namespace {

boost::asio::awaitable<bool> recover_under_lock(context::AgentRuntimeContext context, AgentSession rejected) {
  // Held until this coroutine ends, so it covers the requests, the swap and the file writes;
  // released earlier, it would let a second recovery interleave its writes with these.
  const async::AsyncLock recovering = co_await context.session_recovery_lock->lock();
  // Has to be read after the lock is taken. If two callers were refused with session A and the
  // first replaces it by B, the second reads B here, sees that it differs from A and sends
  // nothing.
  const AgentSession current = co_await snapshot_session(context.session);
  if (current != rejected) co_return false;

  std::optional<AgentSession> fresh;
  try {
    fresh = co_await recover_node_with_enrollment(context.http_client, context.control_plane_pool,
                                                  context.enrollment_identity);
  } catch (...) {
    // Whatever went wrong, registration is the way left; its error is the one reported.
  }
  if (!fresh) {
    // An aborted task must not go on to register.
    co_await async::throw_if_cancelled();
    fresh = co_await register_node(context.cli, context.runtime, context.http_client, context.control_plane_pool,
                                   context.installation_id, context.enrollment_identity);
  }

  // The second comparison is needed because secret rotation swaps the shared session without
  // taking the recovery lock. If the session changed during the requests, the fresh one is dropped
  // and neither file is touched.
  const bool replaced = co_await update_session_if_unchanged(context.session, rejected, *fresh);
  if (!replaced) co_return false;

  const std::filesystem::path path = context.cli.session_path();
  auto record = [&] { return record_recovered_session(*context.control_plane_pool, path, *fresh); };
  const std::exception_ptr save_failure = co_await async::offload(record);
  if (save_failure) {
    spdlog::warn(config::log_line("recovered node session in memory but failed to persist it",
                                  {{"error", config::format_error_detail(save_failure)},
                                   {"path", path.string()},
                                   {"old_node_id", rejected.node_id},
                                   {"new_node_id", fresh->node_id}}));
  } else {
    spdlog::info(config::log_line("recovered node session via enrollment-key recovery",
                                  {{"path", path.string()}, {"old_node_id", rejected.node_id}, {"new_node_id", fresh->node_id}}));
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> recover_session(context::AgentRuntimeContext context, AgentSession rejected) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Its own reference, since the context is moved into the recovery below while the stop wait
  // still uses the lock.
  const std::shared_ptr<context::SessionRecoveryLock> lock = context.session_recovery_lock;
  if (lock->stopped()) throw Error(std::string(kStopped));
  // The stop ends the wait for the lock and the requests in flight; a file write under way
  // finishes whole, and the check before registering keeps a stopped recovery from sending one.
  auto stop = lock->wait_for_stop();
  // A failure is turned into a value because the || operator waits for the first operand that
  // succeeds: a recovery that threw would leave it waiting for the stop instead of reporting the
  // error.
  auto recovery = async::settled(recover_under_lock(std::move(context), std::move(rejected)));
  // The operand order fixes the index: 0 is the stop, 1 the recovery. The operator cancels the
  // loser and waits for it to end before it returns.
  auto first = co_await (std::move(stop) || std::move(recovery));
  if (first.index() == 0) throw Error(std::string(kStopped));
  auto& outcome = std::get<1>(first);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  // The value may be read only after the failure has been ruled out above.
  co_return *outcome.value;
}

}  // namespace zarn::identity
