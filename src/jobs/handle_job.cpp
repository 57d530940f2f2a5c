#include "src/jobs/handle_job.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/async/watch.hpp"
#include "src/config/logging.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/jobs/deadline_watcher.hpp"
#include "src/jobs/outcome_reports.hpp"
#include "src/jobs/preparation.hpp"
#include "src/jobs/progress_reporter.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/tool_protocol/failure_artifact.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;
using execution::PreparedJob;
using models::NodeDiagnosticCode;
using models::NodeDiagnosticSeverity;
using models::NodeJobFailureClass;

// The `fail` report, issue and log line of a job that execution gave back stopped, by signal.
// A control-plane cancel ends with a `cancel` report instead.
struct StopEnding {
  JobStopSignal signal;
  std::string_view text;
  NodeJobFailureClass failure_class;
  std::string_view log_message;
  // The log line goes before the report; the others after it.
  bool log_first;
  // The runtime_execute_failed issue (warning), absent for none.
  std::optional<std::pair<std::string_view, std::string_view>> issue;  // title, operator message
};

constexpr StopEnding kStopEndings[] = {
    {JobStopSignal::Shutdown, "agent shutdown interrupted local inference before completion",
     NodeJobFailureClass::RuntimeFailure, "reported shutdown-interrupted inference job", false,
     std::pair<std::string_view, std::string_view>{"Local execution stopped during shutdown",
                                                   "The agent shut down while a job was running."}},
    {JobStopSignal::RuntimeDeadline, "server runtime deadline arrived before local inference completed",
     NodeJobFailureClass::Timeout, "reported runtime-deadline inference job", false,
     std::pair<std::string_view, std::string_view>{
         "Local execution exceeded the runtime deadline",
         "The agent stopped a job after the control-plane runtime deadline arrived."}},
    {JobStopSignal::Continue, "agent observed an unexpected continue stop signal and quarantined the job",
     NodeJobFailureClass::RuntimeFailure, "unexpected execution stop signal", true, std::nullopt},
};

// How long a job waits for its tool-failure artifact to be written or removed.
constexpr std::chrono::seconds kArtifactPatience{2};

// RFC 3339 with the offset written "+00:00", as the deadline evidence shows it.
std::string offset_time_text(const UtcTime& time) {
  std::string text = time.to_string();
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

// What the `prepare` report came back with, without throwing, so that it can run beside the
// prefill and the microbatch wait to their ends.
struct PrepareReportResult {
  std::optional<models::NodeJobPrepareResponse> answer;
  std::exception_ptr failure;
};

// When the runtime deadline of the `prepare` answer falls: none until the answer has come, and
// after an answer without one.
using KnownDeadline = async::Watch<std::optional<std::chrono::steady_clock::time_point>>;

std::optional<std::chrono::steady_clock::time_point> deadline_of(const PrepareReportResult& report) {
  if (!report.answer || !report.answer->absolute_runtime_deadline_at) return std::nullopt;
  return async::deadline_after(*report.answer->absolute_runtime_deadline_at - UtcTime::now());
}

// Returns once the deadline `known` tells of has passed; never while there is none.
asio::awaitable<void> deadline_passed(KnownDeadline::Receiver known) {
  for (;;) {
    if (const auto due = known.current()) {
      co_await async::sleep_until(*due);
      co_return;
    }
    if (!co_await known.changed()) co_await async::sleep_for(async::kMaxWait);
  }
}

class JobFlow {
 public:
  JobFlow(context::ClaimedJob claimed, context::AgentRuntimeContext context, execution::JobStopReceiver stop,
          std::shared_ptr<status::AgentDiagnosticsRegistry> registry, context::SharedJobStateHandle jobs,
          JobRunnerSeams seams)
      : report_{.agent = std::move(context), .claimed = std::move(claimed), .retry_wait = std::move(seams.report_retry_wait)},
        stop_(std::move(stop)),
        registry_(std::move(registry)),
        jobs_(std::move(jobs)),
        executor_(seams.executor ? std::move(seams.executor) : default_job_executor(report_)),
        request_id_(job().request_id.to_string()) {}

  asio::awaitable<void> run() {
    // The local preparation reads the disk (the model's file, the tokenizer), which may not
    // answer: a stop meanwhile ends the job with its outcome and leaves the preparation behind.
    auto preparing = prepare_locally();
    auto stopped = execution::job_stop_requested(stop_);
    auto first = co_await (std::move(preparing) || std::move(stopped));
    if (first.index() == 1) {
      if (model_in_use_) co_await mark_model_staged();
      co_await end_stopped(std::get<1>(first), std::nullopt);
      co_return;
    }
    LocalPreparation local = std::get<0>(std::move(first));
    if (local.failure) {
      co_await async::throw_if_cancelled();
      if (model_in_use_) co_await mark_model_staged();
      co_await end_local_preparation(local.failure);
      co_return;
    }
    std::optional<PreparedJob>& prepared = local.prepared;

    const bool speculative = job().speculative_prepare_execution.value_or(false);
    PrepareReportResult report = co_await send_prepare_report(*prepared, speculative);
    if (report.failure) {
      co_await async::throw_if_cancelled();
      co_await mark_model_staged();
      co_await end_prepare_rejection(report.failure);
      co_return;
    }

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto [completion_sender, completion_receiver] = CompletionSignal::channel(false);
    auto [progress_sender, progress_receiver] = execution::progress_channel();
    const async::TaskHandle reporter =
        async::spawn(executor,
                     progress_report_loop(report_, jobs_, std::move(completion_receiver), std::move(progress_receiver)),
                     "progress reporter " + request_id_);
    if (!speculative) co_await maybe_apply_microbatch_window(job());

    RuntimeDeadlineWatch watch =
        runtime_deadline_cancel_receiver(executor, std::move(stop_), report.answer->absolute_runtime_deadline_at);
    auto execution = execute(*prepared, std::move(progress_sender), std::move(watch.receiver));
    JobExecutionOutcome outcome = co_await std::move(execution);
    watch.task.abort();
    co_await mark_model_staged();

    // An ending that fails leaves here with its error; the completion sender then goes, which
    // ends the reporter without waiting for it.
    co_await end_by_outcome(std::move(outcome), *prepared, report.answer->absolute_runtime_deadline_at);
    completion_sender.send(true);
    co_await reporter.join();
  }

 private:
  const models::NodeJob& job() const { return report_.claimed.job; }
  const runtime::LlamaCliRuntime& runtime() const { return report_.agent.runtime; }
  const config::Cli& cli() const { return report_.agent.cli; }

  // What the local preparation of the job came to, without throwing, so that it can race the
  // job's stop signal.
  struct LocalPreparation {
    std::optional<PreparedJob> prepared;
    std::exception_ptr failure;
  };

  asio::awaitable<LocalPreparation> prepare_locally() {
    LocalPreparation local;
    try {
      // The job counts as using its model from the moment it is resolved, so that no staging
      // evicts the model to make room while the job is prepared and its report is out.
      model_cache::ModelSource source = co_await runtime().resolve_model_source_in_use(job().model);
      model_in_use_ = true;
      PreparedJob value = co_await prepare_job(runtime(), job(), std::move(source));
      local.prepared.emplace(std::move(value));
    } catch (...) {
      local.failure = std::current_exception();
    }
    co_return local;
  }

  // The end of the job's use of its model, which its resolution began.
  asio::awaitable<void> mark_model_staged() const {
    co_await runtime().mark_model_state(job().model, models::ManagedModelInventoryState::Staged, true);
  }

  // The report's outcome; its deadline is told to `deadline` once it has come.
  asio::awaitable<PrepareReportResult> try_prepare_report(std::uint32_t tokens_in, KnownDeadline::Sender& deadline) {
    PrepareReportResult result;
    try {
      models::NodeJobPrepareResponse answer = co_await prepare_job(report_, tokens_in);
      result.answer.emplace(std::move(answer));
    } catch (...) {
      result.failure = std::current_exception();
    }
    deadline.send(deadline_of(result));
    co_return result;
  }

  // The prefill never fails the job; a failure is its own to log. Its resident server may take
  // long to start (its model loading, its program on a mount that stopped answering): the job's
  // stop and, once known, its deadline end the wait, and with it the start.
  asio::awaitable<void> prefill(const PreparedJob& prepared, KnownDeadline::Receiver deadline) {
    auto warm = async::failure_of(executor_->maybe_prefill_warm_job(job(), prepared));
    auto stopped = execution::job_stop_requested(stop_);
    auto late = deadline_passed(std::move(deadline));
    co_await (std::move(warm) || std::move(stopped) || std::move(late));
  }

  // With speculative preparation the report, the prefill and the microbatch wait run together,
  // each to its end; otherwise the report goes first and the prefill follows its acceptance.
  asio::awaitable<PrepareReportResult> send_prepare_report(const PreparedJob& prepared, bool speculative) {
    auto [told, deadline] = KnownDeadline::channel(std::nullopt);
    if (speculative) {
      auto report = try_prepare_report(prepared.tokens_in, told);
      auto warm = prefill(prepared, std::move(deadline));
      auto window = maybe_apply_microbatch_window(job());
      PrepareReportResult result = co_await (std::move(report) && std::move(warm) && std::move(window));
      co_return result;
    }
    PrepareReportResult result = co_await try_prepare_report(prepared.tokens_in, told);
    if (!result.failure) co_await prefill(prepared, std::move(deadline));
    co_return result;
  }

  // The executor promises an outcome for every failure; one that throws anyway fails the job the
  // same way rather than skipping the model mark and the outcome report.
  asio::awaitable<JobExecutionOutcome> execute(const PreparedJob& prepared, execution::ProgressSender progress,
                                               execution::JobStopReceiver stop) {
    std::exception_ptr failure;
    try {
      auto execution = executor_->execute(job(), prepared, std::move(progress), std::move(stop));
      JobExecutionOutcome outcome = co_await std::move(execution);
      co_return outcome;
    } catch (...) {
      failure = std::current_exception();
    }
    co_await async::throw_if_cancelled();
    co_return JobExecutionOutcome{JobExecutionOutcome::Failed{models::JobExecutionFailure::from_runtime_error(failure)}};
  }

  asio::awaitable<void> end_local_preparation(const std::exception_ptr& error) {
    const models::JobExecutionFailure failure = models::JobExecutionFailure::from_runtime_error(error);
    const std::string text = execution::bounded_failure_message(cli(), failure.message);
    models::NodeJobFailureRequest body = node_failure_request_for_execution_failure(cli(), job(), failure);
    co_await fail_job(report_, std::move(body));
    raise_issue(NodeDiagnosticCode::RuntimePrepareFailed, NodeDiagnosticSeverity::Error, "Local runtime prepare failed",
                "The agent could not prepare a job locally.", text,
                {{"request_id", request_id_}, {"failure_class", std::string(variant_name(failure.failure_class))}});
    spdlog::warn(config::log_line("reported local prepare failure", {{"request_id", request_id_}, {"error", text}}));
  }

  asio::awaitable<void> end_prepare_rejection(const std::exception_ptr& error) {
    const std::string text = format_error_chain(error);
    models::NodeJobFailureRequest body{.claim_id = job().claim_id,
                                       .error = execution::bounded_failure_message(cli(), text),
                                       .local_fault = false};
    co_await fail_job(report_, std::move(body));
    spdlog::warn(config::log_line("reported control-plane prepare rejection", {{"request_id", request_id_}, {"error", text}}));
  }

  asio::awaitable<void> end_by_outcome(JobExecutionOutcome outcome, const PreparedJob& prepared,
                                       std::optional<UtcTime> runtime_deadline) {
    if (auto* completed = std::get_if<JobExecutionOutcome::Completed>(&outcome.value)) {
      co_await end_completed(std::move(completed->completion), prepared);
    } else if (auto* failed = std::get_if<JobExecutionOutcome::Failed>(&outcome.value)) {
      co_await end_failed(failed->failure);
    } else {
      co_await end_stopped(std::get<JobExecutionOutcome::Stopped>(outcome.value).signal, runtime_deadline);
    }
  }

  asio::awaitable<void> end_completed(models::NodeJobCompletionRequest completion, const PreparedJob& prepared) {
    auto* audit = completion.execution_result
                      ? std::get_if<Box<models::RustAuditExecutionResult>>(&completion.execution_result->value)
                      : nullptr;
    if (audit != nullptr) {
      models::RustAuditExecutionResult& result = **audit;
      co_await upload_rust_audit_result_artifacts(report_, result);
      completion.output = wire::to_json_pretty(result);
      completion.tokens_out = co_await runtime().count_tokens_with_source_or_estimate(
          prepared.source, completion.output, "rust_audit_uploaded_output", request_id_);
    }
    co_await complete_job(report_, completion);
    co_await clear_tool_failure_artifact();
    if (registry_) {
      registry_->resolve_issue(NodeDiagnosticCode::RuntimePrepareFailed, job().model,
                               "Local runtime prepare succeeded again.");
      registry_->resolve_issue(NodeDiagnosticCode::RuntimeExecuteFailed, job().model,
                               "Local job execution succeeded again.");
    }
    spdlog::info(config::log_line("completed inference job", {{"request_id", request_id_}}));
  }

  asio::awaitable<void> end_failed(const models::JobExecutionFailure& failure) {
    const std::optional<std::filesystem::path> artifact = co_await persist_tool_failure_artifact(failure);
    const std::string text = execution::bounded_failure_message(cli(), failure.message);
    models::NodeJobFailureRequest body = node_failure_request_for_execution_failure(cli(), job(), failure);
    co_await fail_job(report_, std::move(body));

    std::map<std::string, std::string> evidence{{"request_id", request_id_},
                                                {"failure_class", std::string(variant_name(failure.failure_class))}};
    std::string detail = text;
    if (artifact) {
      evidence.emplace("tool_failure_artifact", artifact->string());
      detail = fmt::format("{} (artifact: {})", text, artifact->string());
    }
    if (models::is_local_failure_class(failure.failure_class)) {
      raise_issue(NodeDiagnosticCode::RuntimeExecuteFailed, NodeDiagnosticSeverity::Error, "Local execution failed",
                  "The agent failed while running a job.", std::move(detail), std::move(evidence));
    } else {
      raise_issue(NodeDiagnosticCode::RuntimeExecuteFailed, NodeDiagnosticSeverity::Warning,
                  "Model output did not match the tool protocol",
                  "The model produced an unsupported tool-response shape for this request.", std::move(detail),
                  std::move(evidence));
    }
    if (artifact) {
      spdlog::warn(config::log_line("reported inference failure", {{"request_id", request_id_},
                                                                   {"error", text},
                                                                   {"tool_failure_artifact", artifact->string()}}));
    } else {
      spdlog::warn(config::log_line("reported inference failure", {{"request_id", request_id_}, {"error", text}}));
    }
  }

  // `runtime_deadline`: the prepare answer's, when the stop came after it.
  asio::awaitable<void> end_stopped(JobStopSignal signal, std::optional<UtcTime> runtime_deadline) {
    if (signal == JobStopSignal::ControlPlaneCancel) {
      const models::NodeJobCancelRequest body{.claim_id = job().claim_id};
      co_await post_job_update_with_retries(report_, JobReportOperation::Cancel, body);
      spdlog::info(config::log_line("reported canceled inference job", {{"request_id", request_id_}}));
      co_return;
    }
    const StopEnding& ending = *std::ranges::find(kStopEndings, signal, &StopEnding::signal);
    const std::string log_line =
        config::log_line(ending.log_message, {{"request_id", request_id_}, {"error", ending.text}});
    if (ending.log_first) spdlog::warn(log_line);
    models::NodeJobFailureRequest body{.claim_id = job().claim_id,
                                       .error = std::string(ending.text),
                                       .local_fault = true,
                                       .failure_class = ending.failure_class};
    co_await fail_job(report_, std::move(body));
    if (ending.issue) {
      std::map<std::string, std::string> evidence{{"request_id", request_id_}};
      if (signal == JobStopSignal::RuntimeDeadline && runtime_deadline) {
        evidence.emplace("absolute_runtime_deadline_at", offset_time_text(*runtime_deadline));
      }
      raise_issue(NodeDiagnosticCode::RuntimeExecuteFailed, NodeDiagnosticSeverity::Warning, ending.issue->first,
                  ending.issue->second, std::string(ending.text), std::move(evidence));
    }
    if (!ending.log_first) spdlog::warn(log_line);
  }

  // The artifact is the operator's aid for reading a failure, never part of the job's outcome: a
  // file that cannot be written or removed costs a log line, not the `fail` report or the
  // steps after `complete`. Both touch the disk (the status file's folder, unless configured
  // elsewhere), which may not answer: they run on the blocking pool in the artifact's lane and
  // the job goes on without them after a while.
  asio::awaitable<std::optional<std::filesystem::path>> persist_tool_failure_artifact(
      const models::JobExecutionFailure& failure) const {
    const std::optional<std::filesystem::path> path = tool_protocol::tool_failure_artifact_path(cli());
    if (!path) co_return std::nullopt;
    auto persist = [cli = cli(), job = job(), failure] {
      return tool_protocol::persist_tool_failure_artifact(cli, job, failure);
    };
    const auto persisted = co_await artifact_call("tool failure artifact not written", *path, std::move(persist));
    co_return persisted ? *persisted : std::nullopt;
  }

  asio::awaitable<void> clear_tool_failure_artifact() const {
    const std::optional<std::filesystem::path> path = tool_protocol::tool_failure_artifact_path(cli());
    if (!path) co_return;
    auto clear = [cli = cli()] { tool_protocol::clear_tool_failure_artifact(cli); };
    co_await artifact_call("tool failure artifact not removed", *path, std::move(clear));
  }

  // `call` on the artifact at `path`; none (false for no result) when it failed, which is logged
  // with `failure_message`, or did not end in time.
  template <class Call>
  asio::awaitable<async::PatientResult<Call>> artifact_call(std::string_view failure_message,
                                                                 const std::filesystem::path& path, Call call) const {
    std::exception_ptr failure;
    try {
      auto done = co_await async::offload_in_lane_within(paths::file_lane(path), kArtifactPatience, std::move(call));
      if (done) co_return done;
      failure = std::make_exception_ptr(Error("its folder did not answer in time"));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await async::throw_if_cancelled();
    spdlog::warn(config::log_line(failure_message, {{"request_id", request_id_}, {"error", format_error_chain(failure)}}));
    co_return async::PatientResult<Call>{};
  }

  void raise_issue(NodeDiagnosticCode code, NodeDiagnosticSeverity severity, std::string_view title,
                   std::string_view message, std::string detail, std::map<std::string, std::string> evidence) {
    if (!registry_) return;
    registry_->upsert_issue(code, severity, title, message,
                            {.suggested_actions = {models::NodeOperatorActionKind::RerunPreflight},
                             .technical_detail = std::move(detail),
                             .target = job().model,
                             .evidence = std::move(evidence)});
  }

  JobReportContext report_;
  execution::JobStopReceiver stop_;
  std::shared_ptr<status::AgentDiagnosticsRegistry> registry_;
  context::SharedJobStateHandle jobs_;
  std::shared_ptr<JobExecutor> executor_;
  std::string request_id_;
  // Whether the job marked its model in use, which its end undoes.
  bool model_in_use_ = false;
};

}  // namespace

asio::awaitable<void> handle_job(context::ClaimedJob claimed, context::AgentRuntimeContext context,
                                 execution::JobStopReceiver stop,
                                 std::shared_ptr<status::AgentDiagnosticsRegistry> registry,
                                 context::SharedJobStateHandle jobs, JobRunnerSeams seams) {
  JobFlow flow(std::move(claimed), std::move(context), std::move(stop), std::move(registry), std::move(jobs),
               std::move(seams));
  co_await flow.run();
}

}  // namespace zarn::jobs
