/*
 * Carries out what the control plane sends back after a heartbeat. The steps run one after the
 * other in a single coroutine and share the diagnostics registry, where each operator action
 * leaves its state and its outcome. Checks and installs that would block are offloaded. After a
 * failed await the code first asks whether the task was cancelled, so that an abort travels up to
 * the caller and is not recorded as a failure of the work itself.
 */
#include "src/heartbeat/heartbeat_answer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/config/logging.hpp"
#include "src/heartbeat/cancellation_log.hpp"
#include "src/heartbeat/missing_runtime_rule.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/model_cache/cache_policy.hpp"
#include "src/model_cache/runtime_binaries.hpp"

namespace zarn::heartbeat {
namespace {

namespace asio = boost::asio;
using models::NodeDiagnosticCode;
using models::NodeOperatorActionKind;
using models::NodeOperatorActionState;

void resolve_missing_llama_tools(status::AgentDiagnosticsRegistry& registry, std::string_view cli_message,
                                 std::string_view tokenize_message) {
  registry.resolve_issue(NodeDiagnosticCode::MissingLlamaCli, std::nullopt, cli_message);
  registry.resolve_issue(NodeDiagnosticCode::MissingLlamaTokenize, std::nullopt, tokenize_message);
}

// A failed check is recorded in the registry and then thrown again, so that the operator action
// that asked for it ends as failed too.
asio::awaitable<void> rerun_preflight(const config::Cli& cli,
                                      std::shared_ptr<status::AgentDiagnosticsRegistry> registry) {
  // The check captures its own copy of `cli`, so it does not depend on the caller's reference
  // while it runs elsewhere.
  auto check = [cli] { model_cache::ensure_llama_runtime_binaries(cli); };
  const std::exception_ptr failure = co_await async::failure_of(async::offload_abandonable(std::move(check)));
  if (failure) {
    // An abort can surface as a failure here; it must leave before a missing runtime is recorded
    // for a check that never finished.
    co_await async::throw_if_cancelled();
    co_await record_missing_runtime_diagnostics(registry, cli, format_error_chain(failure));
    std::rethrow_exception(failure);
  }
  resolve_missing_llama_tools(*registry, "llama-cli is available again.", "llama-tokenize is available again.");
}

// With automatic setup disabled this throws, which the caller records as a failed action. After
// the install a second look decides about the issues: they are resolved only if no binary is
// missing, and otherwise stay as they are.
asio::awaitable<void> attempt_runtime_setup(const config::Cli& cli, status::AgentDiagnosticsRegistry& registry) {
  if (!model_cache::llama_auto_setup_enabled()) {
    throw Error("automatic runtime setup is disabled; enable ZARN_AUTO_SETUP_LLAMA=1 or ZARN_SETUP_LLAMA=1");
  }
  auto install = [] { model_cache::setup_llama_cpp(); };
  co_await async::offload_abandonable(std::move(install));
  auto probe = [cli] { return model_cache::missing_llama_runtime_binaries(cli); };
  const auto missing = co_await async::offload_abandonable(std::move(probe));
  if (missing.empty()) {
    resolve_missing_llama_tools(registry, "The llama runtime was installed successfully.",
                                "The llama runtime was installed successfully.");
  }
}

// The work of one action; returns its completion message.
asio::awaitable<std::string> perform(NodeOperatorActionKind kind, const context::AgentRuntimeContext& context,
                                     std::shared_ptr<status::AgentDiagnosticsRegistry> registry) {
  switch (kind) {
    case NodeOperatorActionKind::RerunPreflight:
      co_await rerun_preflight(context.cli, registry);
      co_return "local preflight checks completed";
    case NodeOperatorActionKind::RefreshModelInventory:
      // The returned reports are dropped; getting past this await without an exception is what
      // resolves the issue.
      co_await context.runtime.managed_inventory_reports();
      registry->resolve_issue(NodeDiagnosticCode::ManagedModelInventoryFailed, std::nullopt,
                              "Managed model inventory refreshed successfully.");
      co_return "managed model inventory refreshed";
    case NodeOperatorActionKind::RetryFailedModelAction:
      co_return "retry is handled by the control plane";
    case NodeOperatorActionKind::AttemptRuntimeSetup:
      co_await attempt_runtime_setup(context.cli, *registry);
      co_return "attempted local runtime setup";
  }
  // Reached by a kind that no case above handles; the caller turns the exception into a failed
  // action.
  throw Error(fmt::format("unknown operator action kind {}", static_cast<int>(kind)));
}

}  // namespace

asio::awaitable<void> signal_job_cancellations(context::RunningJobs& running_jobs,
                                               const std::vector<Uuid>& request_ids) {
  const auto reached = co_await running_jobs.send_to(request_ids, execution::JobStopSignal::ControlPlaneCancel);
  // A job listed many times is reached as many times: the log shows the first few.
  const std::size_t logged = std::min(reached.size(), kLoggedCancellationLimit);
  for (std::size_t i = 0; i < logged; ++i) {
    spdlog::info(config::log_line("received cancellation request for running job",
                                  {{"request_id", reached[i].to_string()}}));
  }
  // With 40 ids reached, 32 get a line of their own and this line reports a count of 8.
  if (reached.size() > logged) {
    spdlog::info(config::log_line("received further cancellation requests for running jobs",
                                  {{"count", std::to_string(reached.size() - logged)}}));
  }
}

// The registry pointer and the list are taken by value, so both live in the coroutine's frame
// across its awaits.
asio::awaitable<void> execute_operator_actions(const context::AgentRuntimeContext& context,
                                               std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                               std::vector<models::NodeOperatorAction> actions) {
  for (const auto& action : actions) {
    // Most actions never wait: an abort of the heartbeat must still end a long list.
    co_await async::throw_if_cancelled();
    // Set before the work starts, so the registry shows the action as running during a long wait
    // such as an install.
    registry->update_operator_action_state(action.action_id, action.kind, NodeOperatorActionState::Running,
                                           fmt::format("running operator action '{}'", action.title), std::nullopt);
    std::optional<std::string> completion;
    // A catch handler may not contain co_await, so the exception is kept and dealt with after the
    // block.
    std::exception_ptr failure;
    try {
      completion = co_await perform(action.kind, context, registry);
    } catch (...) {
      failure = std::current_exception();
    }
    if (completion) {
      registry->update_operator_action_state(action.action_id, action.kind, NodeOperatorActionState::Completed,
                                             std::move(completion), std::nullopt);
      continue;
    }
    // An abort caught above is thrown on from here: the action is not marked failed and the rest
    // of the list is not run.
    co_await async::throw_if_cancelled();
    registry->update_operator_action_state(action.action_id, action.kind, NodeOperatorActionState::Failed,
                                           std::nullopt,
                                           execution::bounded_failure_message(context.cli, format_error_chain(failure)));
  }
}

asio::awaitable<void> apply_heartbeat_response(const context::AgentRuntimeContext& context,
                                               std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                               context::RunningJobs& running_jobs, std::uint16_t active_jobs,
                                               models::NodeHeartbeatResponse answer) {
  // One answer's changes reach the status file in one write, however many actions it lists.
  const status::AgentDiagnosticsRegistry::StatusWriteBatch batch(*registry);
  // Having an answer shows that the control plane was reached and took the beat, so these three
  // issues are closed whatever the answer holds.
  registry->resolve_issue(NodeDiagnosticCode::ControlPlaneUnreachable, std::nullopt,
                          "The agent reconnected to the control plane.");
  registry->resolve_issue(NodeDiagnosticCode::ControlPlaneTlsPinMismatch, std::nullopt,
                          "Control plane TLS checks are healthy again.");
  registry->resolve_issue(NodeDiagnosticCode::HeartbeatReportFailed, std::nullopt, "Heartbeat delivery recovered.");
  // Passed without a move, because the same list is still needed for execute_operator_actions
  // below.
  registry->set_pending_operator_actions(answer.operator_actions);
  // Cancellations go ahead of the model and operator actions, so a job to be stopped does not wait
  // for an install.
  if (!answer.cancel_request_ids.empty()) co_await signal_job_cancellations(running_jobs, answer.cancel_request_ids);
  // This only writes a debug line and claims no work; an absent flag counts as false.
  if (answer.queued_work_available.value_or(false) &&
      active_jobs < context.runtime.effective_max_concurrent_jobs(context.cli)) {
    spdlog::debug("control plane reports queued work available for this node");
  }
  model_cache::log_cache_policy_hint(answer.cache_policy_hint);
  co_await context.runtime.reconcile_model_actions(std::move(answer.model_actions));
  // The actions are awaited here, so the write batch stays open, and the heartbeat loop waits,
  // until the last one has ended.
  if (!answer.operator_actions.empty()) {
    co_await execute_operator_actions(context, registry, std::move(answer.operator_actions));
  }
}

}  // namespace zarn::heartbeat
