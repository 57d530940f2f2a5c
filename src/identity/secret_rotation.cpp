/*
 * Replaces the node secret periodically. Each tick of the loop runs one rotation: it copies the
 * shared session, requests a new secret with that copy, and swaps the result in only if the shared
 * session still equals the copy. The session file is written after the swap, never before it. A
 * failed request is either logged or, when the control plane rejected the session, passed to
 * session recovery, which does its own swap and save. Failures are carried out of the catch blocks
 * as exception pointers, since a coroutine cannot await inside a handler.
 */
#include "src/identity/secret_rotation.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "core/models/registration.hpp"
#include "src/async/interval_ticker.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/context/shared_session.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/identity/session_file.hpp"
#include "src/identity/session_recovery.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::snapshot_session;
using context::update_session_if_unchanged;

namespace {

namespace asio = boost::asio;

// Swaps a rotated session in, unless the session it was rotated from has been replaced since.
asio::awaitable<void> install_rotated_session(const context::AgentRuntimeContext& context,
                                              const std::filesystem::path& path, const AgentSession& rotated_from,
                                              AgentSession rotated) {
  // The swap in memory decides whether the file may be written. When it is refused, the function
  // returns without saving, so a session that recovery has stored meanwhile is not overwritten by
  // one derived from its predecessor.
  const bool installed = co_await update_session_if_unchanged(context.session, rotated_from, rotated);
  if (!installed) {
    spdlog::info(config::log_line("skipping rotated node secret because the active session changed",
                                  {{"old_node_id", rotated_from.node_id}}));
    co_return;
  }
  std::exception_ptr save_failure;
  // Works on references into this frame, which stays suspended until the save is done. The failure
  // is kept instead of thrown because the new secret is already in use in memory and only needs a
  // warning.
  auto save = [&] {
    try {
      save_session(path, rotated);
    } catch (...) {
      save_failure = std::current_exception();
    }
  };
  co_await async::offload(std::move(save));
  if (save_failure) {
    spdlog::warn(config::log_line("rotated node secret in memory but failed to persist updated session",
                                  {{"error", config::format_error_detail(save_failure)}, {"path", path.string()}}));
  } else {
    spdlog::info(config::log_line("rotated node secret", {{"path", path.string()}, {"node_id", rotated.node_id}}));
  }
}

}  // namespace

asio::awaitable<AgentSession> rotate_node_secret(control_plane::HttpClientHandle client, control_plane::PoolHandle pool,
                                                 AgentSession session) {
  std::string path = control_plane::node_api_path(session.node_id, "rotate-secret");
  std::string body = "{}";
  const auto response = co_await control_plane::post_with_failover(std::move(client), std::move(pool),
                                                                   std::move(path), std::move(body), session.node_secret);
  auto answer = control_plane::decode_json_response<models::NodeSecretRotationResponse>(
      response, [](const models::NodeSecretRotationResponse& a) { context::check_node_secret(a.node_secret); });
  // Only the secret changes. The node id is moved out last, because the request path was built
  // from it above.
  AgentSession rotated{.node_id = std::move(session.node_id), .node_secret = std::move(answer.node_secret)};
  co_return rotated;
}

asio::awaitable<void> rotate_session_once(const context::AgentRuntimeContext& context, const std::filesystem::path& path) {
  // This copy has three uses: it signs the request, it is the value the swap compares against, and
  // it is the rejected session given to recovery. Reading the shared session again later would
  // defeat that comparison.
  const AgentSession current = co_await snapshot_session(context.session);
  std::optional<AgentSession> rotated;
  std::exception_ptr failure;
  try {
    rotated = co_await rotate_node_secret(context.http_client, context.control_plane_pool, current);
  } catch (...) {
    failure = std::current_exception();
  }
  if (rotated) {
    co_await install_rotated_session(context, path, current, std::move(*rotated));
    co_return;
  }
  // An abort of the task can also surface as a failure in the catch above; it has to end the task
  // here, before it is logged as a failed rotation or starts a recovery.
  co_await async::throw_if_cancelled();
  if (!is_node_session_rejection_error(failure)) {
    spdlog::warn(config::log_line("node secret rotation failed", {{"error", config::format_error_detail(failure)}}));
    co_return;
  }
  // Only an exception counts as a failure here. A result of false, meaning that someone else has
  // already replaced the session, is fine too. The rotation is not repeated after a recovery; the
  // next tick does that.
  const std::exception_ptr recovery_failure = co_await async::failure_of(recover_session(context, current));
  if (!recovery_failure) co_return;
  co_await async::throw_if_cancelled();
  spdlog::warn(config::log_line("node secret rotation recovery failed",
                                {{"recovery_error", config::format_error_detail(recovery_failure)}}));
}

asio::awaitable<void> secret_rotation_loop(context::AgentRuntimeContext context) {
  const std::uint64_t interval = context.cli.node_secret_rotate_interval_secs;
  if (interval == 0) co_return;
  const std::filesystem::path path = context.cli.session_path();
  // With an interval of 600, ticks fall at 0, 600 and 1200 seconds; the one at 0 is used up before
  // the loop, so the rotations come at 600 and 1200.
  async::IntervalTicker ticker(co_await asio::this_coro::executor, async::saturating_seconds(interval));
  co_await ticker.tick();  // the first tick comes at once; the first rotation one period later
  for (;;) {
    co_await ticker.tick();
    // Awaited in the loop, so two rotations from this task never overlap.
    co_await rotate_session_once(context, path);
  }
}

}  // namespace zarn::identity
