#include "src/supervisor/run_agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/async_mutex.hpp"
#include "src/async/interrupt_waiter.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/control_plane/discovery.hpp"
#include "src/control_plane/transport.hpp"
#include "src/heartbeat/heartbeat_loop.hpp"
#include "src/heartbeat/heartbeat_payload.hpp"
#include "src/heartbeat/missing_runtime_rule.hpp"
#include "src/heartbeat/startup_diagnostics.hpp"
#include "src/identity/configured_text.hpp"
#include "src/identity/installation_id.hpp"
#include "src/identity/secret_rotation.hpp"
#include "src/identity/session_resolution.hpp"
#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/runtime_backends.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/paths.hpp"
#include "src/status/diagnostics_registry.hpp"
#include "src/status/software_info.hpp"
#include "src/status/status_writer.hpp"
#include "src/supervisor/claim_loop.hpp"
#include "src/supervisor/shutdown.hpp"

namespace zarn::supervisor {

using context::AgentRuntimeContext;
using context::SharedJobState;
using context::SharedJobStateHandle;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using models::NodeDiagnosticCode;
using models::NodeOperatorActionKind;
using status::AgentDiagnosticsRegistry;

// A diagnostic issue that a failing start-up step raises; all are critical and host-wide, with
// the failure's chain of messages as technical detail.
struct StartupIssue {
  NodeDiagnosticCode code;
  const char* title;
  const char* operator_message;
  bool error_as_evidence;
  std::vector<NodeOperatorActionKind> suggested_actions;
};

const StartupIssue kInvalidUrls{NodeDiagnosticCode::InvalidControlPlaneUrl, "Control plane configuration is invalid",
                                "The configured control plane URL could not be parsed.", true, {}};
const StartupIssue kInvalidPins{NodeDiagnosticCode::InvalidControlPlaneUrl, "Control plane configuration is invalid",
                                "The control plane TLS pin configuration could not be parsed.", true, {}};
const StartupIssue kRejectedTransportPolicy{
    NodeDiagnosticCode::ControlPlaneTlsPinMismatch, "Control plane TLS policy is invalid",
    "The control plane TLS policy needs attention before the agent can start.", false, {}};
const StartupIssue kNodeAuthFailed{NodeDiagnosticCode::NodeAuthFailed, "Node authentication failed",
                                   "The agent could not authenticate with the control plane.", true,
                                   {NodeOperatorActionKind::RerunPreflight}};

void raise_issue(AgentDiagnosticsRegistry& registry, const StartupIssue& issue, const std::exception_ptr& failure) {
  const std::string text = format_error_chain(failure);
  status::DiagnosticIssueDetails details{.suggested_actions = issue.suggested_actions, .technical_detail = text};
  if (issue.error_as_evidence) details.evidence.emplace("error", text);
  registry.upsert_issue(issue.code, models::NodeDiagnosticSeverity::Critical, issue.title, issue.operator_message,
                        std::move(details));
}

// `step()`, raising `issue` before its failure goes on.
template <class Step>
auto raising_on_failure(AgentDiagnosticsRegistry& registry, const StartupIssue& issue, Step&& step) {
  try {
    return step();
  } catch (...) {
    raise_issue(registry, issue, std::current_exception());
    throw;
  }
}

models::AgentStatusSnapshot initial_status(const config::Cli& cli, const std::string& installation_id,
                                           std::string wallet_address) {
  return {
      .installation_id = installation_id,
      .node_name = cli.node_name,
      .wallet_address = std::move(wallet_address),
      .node_fleet_id = identity::configured_identity_text(cli.node_fleet_id),
      .software = status::agent_software_info(),
      .updated_at = UtcTime::now(),
  };
}

// What start-up hands to the claim loop and the shutdown.
struct StartedAgent {
  AgentRuntimeContext context;
  std::shared_ptr<AgentDiagnosticsRegistry> registry;
  SharedJobStateHandle jobs;
};

asio::awaitable<StartedAgent> start_agent(config::Cli cli) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The audit tool probes are the slowest part of the first registration or heartbeat (a rustup
  // proxy takes a quarter of a second): they run while the rest of start-up goes on.
  auto probe_audit_tools = [] { config::prime_audit_tool_probes(); };
  async::spawn(executor, async::offload(std::move(probe_audit_tools)), "audit tool probes");
  if (!cli.managed_models && cli.managed_models_enabled()) {
    spdlog::info("no local model sources configured; enabling control-plane-managed model mode");
  }

  // A crash between writing a file and renaming it into place leaves the temporary file
  // beside it, which can hold a whole secret; one in a staging leaves a partial model copy,
  // which can hold gigabytes.
  auto clear_leftovers = [&cli] {
    for (const auto& file : {cli.session_path(), cli.enrollment_key_path(), cli.installation_id_path(),
                             cli.status_path(), config::agent_env_file_path()}) {
      paths::remove_leftover_temporaries(file);
    }
    model_cache::remove_stale_partial_copies(cli);
  };
  co_await async::offload(std::move(clear_leftovers));

  auto resolve_id = [&cli] { return identity::resolve_installation_id(cli); };
  const std::string installation_id = co_await async::offload(std::move(resolve_id));
  std::string wallet_address = identity::effective_wallet_address(cli, installation_id);

  // Later writes go to the blocking pool: status changes come from tasks on the I/O thread.
  auto create_writer = [&] {
    return status::AgentStatusWriter::create(cli.status_path(),
                                             initial_status(cli, installation_id, std::move(wallet_address)),
                                             status::AgentStatusWriter::kTimeStampRefresh,
                                             async::blocking_pool_of(executor).get_executor());
  };
  const std::shared_ptr<status::AgentStatusWriter> status_writer = co_await async::offload(std::move(create_writer));
  auto registry = std::make_shared<AgentDiagnosticsRegistry>(status_writer);

  auto load_identity = [&cli] { return identity::load_or_create_enrollment_identity(cli); };
  context::EnrollmentIdentity enrollment_identity = co_await async::offload(std::move(load_identity));

  std::vector<std::string> urls =
      raising_on_failure(*registry, kInvalidUrls, [&] { return cli.control_plane_base_urls(); });
  std::optional<std::vector<std::string>> pins =
      raising_on_failure(*registry, kInvalidPins, [&] { return cli.api_certificate_pins(); });
  status_writer->update_transport_configuration(urls, pins.value_or(std::vector<std::string>{}));
  raising_on_failure(*registry, kRejectedTransportPolicy,
                     [&] { control_plane::validate_control_plane_transport_policy(cli, urls, pins); });
  control_plane::PoolHandle pool =
      control_plane::build_control_plane_pool(executor, cli, std::move(urls), pins, status_writer);

  // Parsing the built-in trust anchors and probing the llama.cpp tools are each milliseconds of
  // blocking work: they run side by side. A failure of the client still shows first.
  std::optional<control_plane::HttpClientHandle> built_client;
  std::optional<runtime::LlamaCliRuntime> built_runtime;
  auto build_client = [&] { built_client.emplace(control_plane::build_http_client(cli)); };
  auto build_runtime = [&] {
    built_runtime.emplace(runtime::LlamaCliRuntime::from_config(cli, executor));
    built_runtime->remove_leftover_rust_audit_sandboxes();
  };
  auto client_built = async::failure_of(async::offload(std::move(build_client)));
  auto runtime_built = async::failure_of(async::offload(std::move(build_runtime)));
  const auto failures = co_await (std::move(client_built) && std::move(runtime_built));
  for (const std::exception_ptr& failure : {std::get<0>(failures), std::get<1>(failures)}) {
    if (failure) std::rethrow_exception(failure);
  }
  control_plane::HttpClientHandle client = std::move(*built_client);
  runtime::LlamaCliRuntime runtime = std::move(*built_runtime);

  // The MLX probe without a time limit: a first import of mlx_lm may be slow, and the check runs
  // only here. A tool that never answers is left behind at the stop.
  auto check_backends = [cli, runtime] {
    const model_cache::MlxRuntimeProbe mlx_runtime_available = [&runtime] {
      return runtime.mlx_runtime_available(std::nullopt);
    };
    model_cache::ensure_required_runtime_backends(cli, runtime.model_sources(), mlx_runtime_available);
  };
  const std::exception_ptr backend_failure =
      co_await async::failure_of(async::offload_abandonable(std::move(check_backends)));
  if (backend_failure) {
    co_await async::throw_if_cancelled();
    std::optional<std::string> detail = format_error_chain(backend_failure);
    co_await heartbeat::record_missing_runtime_diagnostics(registry, cli, std::move(detail));
    co_await heartbeat::try_submit_startup_diagnostics(installation_id, client, pool, cli, enrollment_identity, registry);
    std::rethrow_exception(backend_failure);
  }

  auto jobs = std::make_shared<SharedJobState>(executor);
  auto session_recovery_lock = std::make_shared<context::SessionRecoveryLock>(executor);

  std::optional<context::AgentSession> resolved;
  std::exception_ptr auth_failure;
  try {
    identity::StartupProbeBody probe_body = [&cli, &runtime] {
      return heartbeat::startup_probe_heartbeat(cli, runtime);
    };
    resolved = co_await identity::resolve_session(cli, runtime, client, pool, enrollment_identity, installation_id,
                                                  probe_body);
  } catch (...) {
    auth_failure = std::current_exception();
  }
  if (auth_failure) {
    // An interrupted start-up is no failed authentication.
    co_await async::throw_if_cancelled();
    raise_issue(*registry, kNodeAuthFailed, auth_failure);
    co_await heartbeat::try_submit_startup_diagnostics(installation_id, client, pool, cli, enrollment_identity, registry);
    std::rethrow_exception(auth_failure);
  }

  registry->resolve_issue(NodeDiagnosticCode::NodeAuthFailed, std::nullopt,
                          "The agent authenticated with the control plane.");
  auto session = std::make_shared<context::SharedSession>(executor, std::move(*resolved));
  const context::AgentSession current = co_await context::snapshot_session(session);
  status_writer->update_node_identity(current.node_id);

  const std::vector<std::string> control_planes = co_await pool->base_urls();
  const std::string active_control_plane = co_await pool->active_base_url();
  spdlog::info(config::log_line(
      "agent ready for inference jobs",
      {{"installation_id", installation_id},
       {"node_id", current.node_id},
       {"node_name", cli.node_name},
       {"control_planes", config::log_list(control_planes)},
       {"active_control_plane", active_control_plane},
       {"control_plane_cert_pins", pins ? "Some(" + config::log_list(*pins) + ")" : std::string("None")},
       {"models", config::log_list(runtime.supported_models())}}));

  // Nothing is awaited from the ready line to the end of this stage: an interrupt that comes
  // after the line finds start-up over and leads to the graceful shutdown.
  StartedAgent started{
      .context = {std::move(cli), std::move(runtime), installation_id, std::move(enrollment_identity),
                  std::move(client), std::move(pool), std::move(session), std::move(session_recovery_lock)},
      .registry = std::move(registry),
      .jobs = std::move(jobs),
  };
  co_return started;
}

// The one replica refresh after the ready line; its failure is only a warning.
asio::awaitable<void> initial_replica_discovery(const AgentRuntimeContext& context) {
  const std::exception_ptr failure = co_await async::failure_of(
      control_plane::refresh_control_plane_replicas(context.http_client, context.control_plane_pool));
  if (!failure) co_return;
  co_await async::throw_if_cancelled();
  spdlog::warn(config::log_line("initial control plane replica discovery failed",
                                {{"error", config::format_error_detail(failure)}}));
}

// The status the node last knew, written by the stop itself: a write waiting behind busy
// blocking threads would go with the runtime, and time stamps held back by the refresh period
// would be lost. A status folder that stopped answering is given up on after a while.
asio::awaitable<void> write_last_status(std::shared_ptr<status::AgentStatusWriter> writer) {
  constexpr std::chrono::seconds kLastStatusPatience{1};
  auto write = [writer] { writer->write_latest(); };
  std::exception_ptr failure;
  try {
    const bool written = co_await async::offload_to_own_thread_within(kLastStatusPatience, std::move(write));
    if (written) co_return;
    failure = std::make_exception_ptr(Error("the status file's folder did not answer before the exit"));
  } catch (...) {
    failure = std::current_exception();
  }
  spdlog::warn(config::log_line("failed to write the agent status file",
                                {{"path", paths::path_text(writer->path())}, {"error", config::format_error_detail(failure)}}));
}

// Start-up that never throws, so that racing it against the interrupt ends as soon as either
// ends (a failing operand of `||` would wait for the other one).
struct StartOutcome {
  std::optional<StartedAgent> agent;
  std::exception_ptr failure;
};

asio::awaitable<StartOutcome> try_start_agent(config::Cli cli) {
  StartOutcome outcome;
  try {
    outcome.agent = co_await start_agent(std::move(cli));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<void> run_agent(config::Cli cli) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Listened for from the first step on, so that neither signal ever ends the agent the hard
  // way: during start-up it stops start-up (each file write in progress finishes whole), from
  // the ready line on it leads to the graceful shutdown.
  async::InterruptWaiter interrupt(executor);
  interrupt.listen();
  auto starting = try_start_agent(std::move(cli));
  auto interrupted = interrupt.wait();
  auto first = co_await (std::move(starting) || std::move(interrupted));
  if (first.index() == 1) {
    spdlog::info("shutdown signal received");
    co_return;
  }
  StartOutcome outcome = std::get<0>(std::move(first));
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  StartedAgent agent = std::move(*outcome.agent);
  const AgentRuntimeContext& context = agent.context;

  // An interrupt meanwhile cuts the refresh short; the claim loop then sees it at once.
  auto discovering = async::failure_of(initial_replica_discovery(context));
  auto interrupted_in_discovery = interrupt.wait();
  co_await (std::move(discovering) || std::move(interrupted_in_discovery));

  const async::TaskHandle heartbeat =
      async::spawn(executor, heartbeat::heartbeat_loop(context, agent.jobs, agent.registry), "heartbeat");
  const async::TaskHandle rotation =
      async::spawn(executor, identity::secret_rotation_loop(context), "node secret rotation");
  const async::TaskHandle discovery = async::spawn(
      executor,
      control_plane::control_plane_discovery_loop(context.cli, context.http_client, context.control_plane_pool),
      "control plane discovery");

  co_await run_claim_loop(context, agent.registry, agent.jobs, interrupt);

  // A recovery the heartbeat runs would otherwise go on through the drain, and might register
  // the node anew after the stop.
  context.session_recovery_lock->stop();
  rotation.abort();
  discovery.abort();
  co_await graceful_shutdown(context, *agent.jobs);
  heartbeat.abort();
  co_await write_last_status(context.control_plane_pool->status_writer());
}

}  // namespace zarn::supervisor
