/*
 * Finds the session for a starting agent by trying the stored one, then the enrollment key, then
 * registration. The optional `fresh` links the steps: each later way runs only while it is empty.
 * A stored session that passes the probe is returned without rewriting its file, whereas a new one
 * is saved before it is returned. File access runs through offload, and cancellation checks
 * between the steps keep an aborted start from moving on to the next request.
 */
#include "src/identity/session_resolution.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <optional>

#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/node_paths.hpp"
#include "src/identity/enrollment_recovery.hpp"
#include "src/identity/registration.hpp"
#include "src/identity/session_file.hpp"

namespace zarn::identity {

using context::AgentSession;
using context::EnrollmentIdentity;

namespace {

namespace asio = boost::asio;

// Has no result to examine: returning normally means the heartbeat was accepted, and any exception
// means it was not.
asio::awaitable<void> probe_session(const StartupProbeBody& probe_body, control_plane::HttpClientHandle client,
                                    control_plane::PoolHandle pool, const AgentSession& stored) {
  const auto body = co_await probe_body();
  std::string path = control_plane::node_api_path(stored.node_id, "heartbeat");
  co_await control_plane::post_empty(std::move(client), std::move(pool), std::move(path), body, stored.node_secret);
}

// A session regained with the enrollment key, or none; why it failed does not matter here,
// since registration follows.
asio::awaitable<std::optional<AgentSession>> try_enrollment_recovery(control_plane::HttpClientHandle client,
                                                                     control_plane::PoolHandle pool,
                                                                     const EnrollmentIdentity& enrollment_identity) {
  std::optional<AgentSession> session;
  try {
    session = co_await recover_node_with_enrollment(std::move(client), std::move(pool), enrollment_identity);
  } catch (...) {
  }
  // The catch above swallows an abort like any other error, so it is raised again here; otherwise
  // the caller would go on to register.
  co_await async::throw_if_cancelled();
  co_return session;
}

}  // namespace

asio::awaitable<AgentSession> resolve_session(const config::Cli& cli, const runtime::LlamaCliRuntime& runtime,
                                                       control_plane::HttpClientHandle client,
                                                       control_plane::PoolHandle pool,
                                                       const EnrollmentIdentity& enrollment_identity,
                                                       const std::string& installation_id,
                                                       StartupProbeBody probe_body) {
  const std::filesystem::path path = cli.session_path();
  auto load = [&path] { return load_session(path); };
  const std::optional<AgentSession> stored = co_await async::offload(std::move(load));

  std::optional<AgentSession> fresh;
  if (stored) {
    std::exception_ptr refused;
    try {
      co_await probe_session(probe_body, client, pool, *stored);
    } catch (...) {
      // Every failure of the probe lands here, transport errors included; the narrower rejection
      // rule that session recovery offers is not applied at start-up.
      refused = std::current_exception();
    }
    if (!refused) {
      spdlog::info(config::log_line("resumed existing node session", {{"path", path.string()}}));
      co_return *stored;
    }
    // Separates an aborted start from a probe that failed, before the warning is logged and
    // recovery begins.
    co_await async::throw_if_cancelled();
    spdlog::warn(config::log_line("stored session is no longer valid; attempting enrollment-key recovery",
                                  {{"error", config::format_error_detail(refused)}, {"path", path.string()}}));
    fresh = co_await try_enrollment_recovery(client, pool, enrollment_identity);
  }
  // Reached with `fresh` empty in two cases: no session was stored, or the stored one failed its
  // probe and the recovery above gave nothing, which makes this a second attempt.
  if (!fresh) fresh = co_await try_enrollment_recovery(client, pool, enrollment_identity);
  if (!fresh) {
    fresh = co_await register_node(cli, runtime, client, pool, installation_id, enrollment_identity);
  }
  // Unlike the saves in rotation and recovery, a failure here is not caught, so the start fails
  // instead of running with a session that a restart could not resume.
  auto save = [&path, &fresh] { save_session(path, *fresh); };
  co_await async::offload(std::move(save));
  co_return *fresh;
}

}  // namespace zarn::identity
