// The job flow with a scripted execution against the fake control plane: what each ending
// reports, in which order, with which issues and log lines.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "src/async/time.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/execution/generation_progress.hpp"
#include "src/jobs/handle_job.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/recorded_waits.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::jobs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using execution::JobExecutionOutcome;
using execution::JobStopSignal;
using models::NodeDiagnosticCode;
using models::NodeDiagnosticSeverity;
using nlohmann::json;
using test_support::run_async;
using test_support::ScriptedResponse;

// The node id appears in the paths the fake answers, and the secret is the key of the receipt
// signature checked below.
const context::AgentSession kFlowSession{.node_id = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e", .node_secret = "flow-secret"};

// Execution as a test writes it; counts the prefills and notes whether one ran before any
// `fail` report reached the control plane. Scripts get the channels by reference, held in this
// executor's own frame: g++ 12 mishandles by-value parameters of coroutine lambdas.
class ScriptedExecutor final : public JobExecutor {
 public:
  using Script = std::function<asio::awaitable<JobExecutionOutcome>(
      const models::NodeJob&, const execution::PreparedJob&, execution::ProgressSender&, execution::JobStopReceiver&)>;
  // `fail_reports` is asked again at each prefill, so it has to count the requests seen up to that
  // moment.
  ScriptedExecutor(Script script, std::function<std::size_t()> fail_reports)
      : script_(std::move(script)), fail_reports_(std::move(fail_reports)) {}

  asio::awaitable<void> maybe_prefill_warm_job(const models::NodeJob&, const execution::PreparedJob&) override {
    // Tells a prefill that ran beside the `prepare` report from one that ran only after the job
    // had been reported as failed.
    if (fail_reports_() == 0) prefills_before_fail.fetch_add(1);
    prefills.fetch_add(1);
    // Called after the prefill is counted and before it sleeps, so a stop sent from here arrives
    // while the prefill is still in progress.
    if (on_prefill) on_prefill();
    if (prefill_time > std::chrono::nanoseconds::zero()) co_await async::sleep_for(prefill_time);
    // Not reached when the job abandons the prefill during the sleep; a difference from `prefills`
    // therefore means one was cut short.
    prefills_ended.fetch_add(1);
  }
  asio::awaitable<JobExecutionOutcome> execute(const models::NodeJob& job, const execution::PreparedJob& prepared,
                                               execution::ProgressSender progress,
                                               execution::JobStopReceiver stop) override {
    executions.fetch_add(1);
    // The script borrows `progress` and `stop` from this frame, so it must be awaited here and not
    // handed back to the caller.
    auto run = script_(job, prepared, progress, stop);
    JobExecutionOutcome outcome = co_await std::move(run);
    co_return outcome;
  }

  // How long a prefill takes (as one that starts a server takes until the server is ready),
  // and what happens as it begins.
  std::chrono::nanoseconds prefill_time{0};
  // May be left empty; it is checked before the call.
  std::function<void()> on_prefill;

  // Atomic because the executor's coroutines need not run on the thread that reads the counters.
  std::atomic<int> prefills{0};
  std::atomic<int> prefills_ended{0};
  std::atomic<int> prefills_before_fail{0};
  std::atomic<int> executions{0};

 private:
  Script script_;
  std::function<std::size_t()> fail_reports_;
};

// Ends execution with a failure as a normal outcome; nothing is thrown.
JobExecutionOutcome failed(models::JobExecutionFailure failure) {
  return JobExecutionOutcome{JobExecutionOutcome::Failed{std::move(failure)}};
}

// Waits for the next stop value and reports it as the stop.
asio::awaitable<JobExecutionOutcome> stopped_when_signalled(execution::JobStopReceiver& stop) {
  // The current value is looked at first, so a stop sent before the script began is not missed. If
  // the channel closes without a stop, the loop ends and the value it still holds, Continue, is
  // reported.
  while (stop.current() == JobStopSignal::Continue) {
    const std::optional<JobStopSignal> next = co_await stop.changed();
    if (!next) break;
  }
  const JobExecutionOutcome outcome{JobExecutionOutcome::Stopped{stop.current()}};
  co_return outcome;
}

// One job with its control plane, diagnostics, log and stop channel. A second run within a test
// needs a new channel, since run() moves the receiver out, and new answers whenever the request id
// changes, since the id is part of each job path.
struct JobFlowTest : ::testing::Test {
  test_support::NodeRig node;
  // Built from node's writer, so it has to be declared after node.
  std::shared_ptr<status::AgentDiagnosticsRegistry> registry =
      std::make_shared<status::AgentDiagnosticsRegistry>(node.transport.writer);
  test_support::LogCapture log;
  test_support::RecordedWaits waits;
  models::NodeJob job{.request_id = Uuid::random_v4(), .claim_id = Uuid::random_v4(), .model = "tiny",
                      .prompt = "Say hello.", .prompt_tokens_in = 7};
  std::pair<execution::JobStopSender, execution::JobStopReceiver> stop =
      execution::JobStopChannel::channel(JobStopSignal::Continue);
  // Null until script() sets it; run() then puts in an executor that just fails.
  std::shared_ptr<ScriptedExecutor> executor;

  JobFlowTest() {
    // With no minimum gap between updates and an hour between timed reports, the progress requests
    // a test sees are the ones its script caused. The exact request lists below depend on that.
    node.cli.progress_update_min_interval_ms = 0;
    node.cli.progress_interval_secs = 3600;
    respond("prepare", {.body = prepare_answer(std::nullopt)});
    // Default answers for each ending, so a test scripts only the step it wants to go differently.
    for (const char* operation : {"progress", "complete", "fail", "cancel"}) respond(operation, {.body = "{}"});
    node.fake.respond("POST", "/v1/nodes/" + kFlowSession.node_id + "/usage-receipts", {.body = "{}"});
  }

  // Uses the job's id at the time of the call: after a new request_id it names other paths, and
  // the answers set earlier no longer apply.
  std::string path(std::string_view operation) const {
    return "/v1/nodes/" + kFlowSession.node_id + "/jobs/" + job.request_id.to_string() + "/" + std::string(operation);
  }
  void respond(std::string_view operation, ScriptedResponse answer) { node.fake.respond("POST", path(operation), std::move(answer)); }
  // Repeats the job's claim id. An empty deadline leaves the job without a runtime limit.
  std::string prepare_answer(std::optional<UtcTime> deadline) const {
    return wire::to_json(models::NodeJobPrepareResponse{.claim_id = job.claim_id, .absolute_runtime_deadline_at = deadline});
  }
  // Filters by the current job's path, so in a loop with new ids it returns just this round's
  // reports.
  std::vector<json> bodies(std::string_view operation) const {
    std::vector<json> out;
    for (const auto& request : node.fake.requests()) {
      if (request.path == path(operation)) out.push_back(json::parse(request.body));
    }
    return out;
  }
  // Keeps the text as sent. Parsed JSON objects compare without regard to key order, so tests that
  // fix the order of the fields need this one.
  std::vector<std::string> raw_bodies(std::string_view operation) const {
    std::vector<std::string> out;
    for (const auto& request : node.fake.requests()) {
      if (request.path == path(operation)) out.push_back(request.body);
    }
    return out;
  }
  // The job's requests by their last path segment ("prepare", ..., "usage-receipts"), in order.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& request : node.fake.requests()) out.push_back(request.path.substr(request.path.rfind('/') + 1));
    return out;
  }

  // Replaces the executor, which also sets its counters back to zero. Settings such as
  // prefill_time must therefore be made after this call.
  void script(ScriptedExecutor::Script steps) {
    executor = std::make_shared<ScriptedExecutor>(std::move(steps), [this] { return bodies("fail").size(); });
  }
  // Runs the job to its end; the error it ended with, or "no error".
  std::string run() {
    if (!executor) script([](auto&&...) -> asio::awaitable<JobExecutionOutcome> { co_return failed({}); });
    context::AgentRuntimeContext context = node.context(kFlowSession);
    // The runtime knows a single model, "tiny", the one the fixture's job asks for; any other name
    // fails while the job is prepared.
    context.runtime = runtime::LlamaCliRuntime(
        node.cli, test_support::test_runtime().executor(),
        {.model_sources = {{"tiny", {.location = model_cache::LocalModel{node.transport.dir / "tiny.gguf"}}}}});
    return test_support::error_text([&] {
      // The receiver is gone after this line. Retry back-offs go through `waits`, where a test can
      // read the lengths asked for.
      run_async(handle_job({.job = job, .session = kFlowSession}, context, std::move(stop.second), registry, nullptr,
                           {.executor = executor, .report_retry_wait = waits.wait()}));
    });
  }
  std::vector<models::NodeDiagnosticIssue> issues() const { return registry->snapshot().active_issues; }
};

TEST_F(JobFlowTest, ACompletedJobStreamsProgressThenCompletesAndSendsItsReceipt) {
  script([this](const models::NodeJob& claimed, const execution::PreparedJob& prepared, execution::ProgressSender& progress,
                execution::JobStopReceiver&) -> asio::awaitable<JobExecutionOutcome> {
    execution::StreamingProgressState state;
    std::string output;
    for (const char* piece : {"Hel", "lo wor", "ld"}) {
      output += piece;
      // The whole output so far is passed each time, and `state` remembers between calls what was
      // already sent, so that each update carries just the new part.
      progress.send(execution::build_generation_progress_update(output, nullptr, {}, false, state));
      // One report per update: wait until this one has reached the control plane.
      for (int i = 0; i < 500; ++i) {
        const auto sent = bodies("progress");
        // The byte count identifies the update: the pieces bring it to 3, 9 and 11. Without this
        // wait updates could be merged, and the three expected reports would not be certain. After
        // 500 tries of 10 ms, about five seconds, the script goes on and the checks below fail.
        if (!sent.empty() && sent.back()["output_bytes"] == output.size()) break;
        co_await async::sleep_for(10ms);
      }
    }
    co_return JobExecutionOutcome{JobExecutionOutcome::Completed{{.claim_id = claimed.claim_id,
                                                                  .tokens_in = prepared.tokens_in,
                                                                  .output = output,
                                                                  .tokens_out = 2,
                                                                  .duration_ms = 40}}};
  });
  EXPECT_EQ(run(), "no error");

  EXPECT_EQ(operations(), (std::vector<std::string>{"prepare", "progress", "progress", "progress", "complete", "usage-receipts"}));
  EXPECT_EQ(bodies("prepare").at(0), (json{{"claim_id", job.claim_id.to_string()}, {"tokens_in", 7}}));
  const auto progress = bodies("progress");
  std::string visible;
  // Rebuilds the text from the deltas. For the second report `visible` is "Hello wor", so its size
  // must be 9, its number 2, and its hash the digest of those 9 bytes, not of the delta alone.
  for (std::size_t i = 0; i < progress.size(); ++i) {
    visible += progress[i]["chat_delta"]["content"].get<std::string>();
    EXPECT_EQ(progress[i]["progress_seq"], i + 1);
    EXPECT_EQ(progress[i]["phase"], "running");
    EXPECT_EQ(progress[i]["output_bytes"], visible.size());
    EXPECT_EQ(progress[i]["output_hash_chain"], crypto::sha256_hex(visible));
  }
  EXPECT_EQ(visible, "Hello world");
  EXPECT_EQ(progress[0]["chat_delta"]["role"], "assistant");

  const auto requests = node.fake.requests();
  // Index 4 follows one prepare and three progress requests. The raw text is compared, so the
  // field order counts too; the finish reason "stop" appears although the script sets none.
  EXPECT_EQ(requests[4].body, R"({"claim_id":")" + job.claim_id.to_string() +
                                  R"(","tokens_in":7,"output":"Hello world","tokens_out":2,"duration_ms":40,"finish_reason":"stop"})");
  const json receipt = json::parse(requests[5].body)["receipts"][0];
  EXPECT_EQ(receipt["request_id"], job.request_id.to_string());
  EXPECT_EQ(receipt["tokens_out"], 2);
  // The signature is recomputed from the receipt as it was sent, so a field changed between
  // signing and sending would show up here.
  const models::NodeUsageReceipt signed_receipt = wire::from_json<models::NodeUsageReceipt>(receipt.dump());
  EXPECT_EQ(receipt["signature"],
            crypto::hmac_sha256_hex(kFlowSession.node_secret, signed_receipt.signing_payload(*Uuid::parse(kFlowSession.node_id))));
  EXPECT_NE(log.text().find("info completed inference job request_id=" + job.request_id.to_string()), std::string::npos);
}

TEST_F(JobFlowTest, AFailedPrepareAttemptIsRetriedAfterItsBackOff) {
  // Answers are used up in order: the first attempt meets the 503, the second succeeds. The job
  // still ends in `fail` because the default executor fails.
  node.fake.script("POST", path("prepare"), {{.status = 503, .body = "busy"}, {.body = prepare_answer(std::nullopt)}});
  EXPECT_EQ(run(), "no error");
  EXPECT_EQ(operations(), (std::vector<std::string>{"prepare", "prepare", "fail"}));
  ASSERT_EQ(waits.waits().size(), 1u);
  // The bounds are 2 seconds less and plus 20 percent, so the check allows for a back-off that
  // varies between runs.
  EXPECT_GE(waits.waits()[0], 1600ms);
  EXPECT_LT(waits.waits()[0], 2400ms);
}

TEST_F(JobFlowTest, AnUnknownModelEndsWithOneLocalFailReportAndAPrepareIssue) {
  job.model = "nope";
  EXPECT_EQ(run(), "no error");
  // No `prepare` request goes out: the model is looked up locally before the control plane hears
  // of the job.
  EXPECT_EQ(operations(), std::vector<std::string>{"fail"});
  EXPECT_EQ(node.fake.requests()[0].body, R"({"claim_id":")" + job.claim_id.to_string() +
                                              R"(","error":"model 'nope' is not configured or staged on this node","local_fault":true,"failure_class":"runtime_failure"})");
  EXPECT_EQ(executor->executions, 0);
  const auto active = issues();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].code, NodeDiagnosticCode::RuntimePrepareFailed);
  EXPECT_EQ(active[0].severity, NodeDiagnosticSeverity::Error);
  EXPECT_EQ(active[0].target, "nope");
  // The evidence spells the class "RuntimeFailure", while the report sent above uses
  // "runtime_failure"; the two forms are not interchangeable.
  EXPECT_EQ(active[0].evidence, (std::map<std::string, std::string>{{"failure_class", "RuntimeFailure"},
                                                                    {"request_id", job.request_id.to_string()}}));
  EXPECT_NE(log.text().find("warning reported local prepare failure request_id=" + job.request_id.to_string() +
                            " error=\"model 'nope' is not configured or staged on this node\""),
            std::string::npos)
      << log.text();
}

TEST_F(JobFlowTest, ARejectedPrepareReportEndsWithAFailReportWithoutClassOrIssue) {
  respond("prepare", {.status = 409, .body = "request is not in a running state"});
  EXPECT_EQ(run(), "no error");
  // A 409 is final, unlike the 503 in the retry test, so there is one attempt. The refusal came
  // from the control plane, hence no local fault, no failure class and no issue against this node.
  EXPECT_EQ(operations(), (std::vector<std::string>{"prepare", "fail"}));
  const json fail = bodies("fail").at(0);
  EXPECT_EQ(fail["error"], "request to " + node.fake.base_url() + path("prepare") +
                               " failed with 409 Conflict: request is not in a running state");
  EXPECT_EQ(fail["local_fault"], false);
  EXPECT_FALSE(fail.contains("failure_class"));
  EXPECT_TRUE(issues().empty());
  // Without speculative preparation the prefill waits for an accepted report.
  EXPECT_EQ(executor->prefills, 0);
  EXPECT_NE(log.text().find("warning reported control-plane prepare rejection"), std::string::npos);
}

TEST_F(JobFlowTest, SpeculativePreparationPrefillsEvenWhenTheReportFails) {
  // Lets the prefill start beside the `prepare` report, so the work is done even though this
  // report is refused.
  job.speculative_prepare_execution = true;
  job.microbatch_window_ms = 500;
  respond("prepare", {.status = 409, .body = "request has already completed"});
  EXPECT_EQ(run(), "no error");
  EXPECT_EQ(executor->prefills_before_fail, 1);
  EXPECT_EQ(operations(), (std::vector<std::string>{"prepare", "fail"}));
}

// A prefill whose resident server does not become ready (its model loading, its program on a
// mount that stopped answering) holds the job only until its stop or its deadline, whether it
// runs beside the `prepare` report or after it.
TEST_F(JobFlowTest, APrefillThatDoesNotEndHoldsTheJobOnlyUntilItsStopOrDeadline) {
  const struct {
    const char* name;
    bool speculative;
    bool cancelled;  // else the deadline passes
    const char* ending;
  } cases[] = {
      {"after the report, cancelled", false, true, "cancel"},
      {"after the report, deadline", false, false, "fail"},
      {"beside the report, cancelled", true, true, "cancel"},
      {"beside the report, deadline", true, false, "fail"},
  };
  // Each round acts as a separate job: a new id, new answers, a new channel and a new executor.
  for (const auto& c : cases) {
    job.request_id = Uuid::random_v4();
    job.speculative_prepare_execution = c.speculative;
    // A cancelled case gets a deadline an hour away, so only the cancellation can end it; the
    // others have 300 ms, far less than the 15 second prefill.
    respond("prepare", {.body = prepare_answer(UtcTime::now() + (c.cancelled ? 1h : 300ms))});
    respond(c.ending, {.body = "{}"});
    stop = execution::JobStopChannel::channel(JobStopSignal::Continue);
    script([](const models::NodeJob&, const execution::PreparedJob&, execution::ProgressSender&,
              execution::JobStopReceiver& watched) -> asio::awaitable<JobExecutionOutcome> {
      JobExecutionOutcome outcome = co_await stopped_when_signalled(watched);
      co_return outcome;
    });
    executor->prefill_time = 15s;
    // Sent as the prefill begins, which places the cancellation inside it without relying on
    // timing.
    if (c.cancelled) executor->on_prefill = [this] { stop.first.send(JobStopSignal::ControlPlaneCancel); };
    EXPECT_EQ(run(), "no error") << c.name;
    EXPECT_EQ(executor->prefills, 1) << c.name;
    // Zero shows that the prefill was dropped and not merely outlasted.
    EXPECT_EQ(executor->prefills_ended, 0) << c.name << ": the job waited for the prefill";
    const std::vector<json> ended = bodies(c.ending);
    ASSERT_EQ(ended.size(), 1u) << c.name;
    // The order of the two sides matters: a cancel report has no "error" key, and reading a
    // missing key from a const JSON object is undefined.
    EXPECT_TRUE(c.cancelled || ended[0]["error"] == "server runtime deadline arrived before local inference completed")
        << c.name << ": " << ended[0].dump();
  }
}

TEST_F(JobFlowTest, ACancellationDuringPrepareRetriesEndsWithOneCancelReport) {
  node.fake.script("POST", path("prepare"), {{.status = 500, .body = "boom"}, {.body = prepare_answer(std::nullopt)}});
  // The stop is known before the job starts, yet the `prepare` retry is still carried through.
  // Execution then sees the stop at once, and the job ends with `cancel` in place of `fail`.
  stop.first.send(JobStopSignal::ControlPlaneCancel);
  script([](const models::NodeJob&, const execution::PreparedJob&, execution::ProgressSender&,
            execution::JobStopReceiver& watched) -> asio::awaitable<JobExecutionOutcome> {
    JobExecutionOutcome outcome = co_await stopped_when_signalled(watched);
    co_return outcome;
  });
  EXPECT_EQ(run(), "no error");
  EXPECT_EQ(operations(), (std::vector<std::string>{"prepare", "prepare", "cancel"}));
  // A cancel report consists of the claim id alone, with no error text or failure class.
  EXPECT_EQ(raw_bodies("cancel").at(0), R"({"claim_id":")" + job.claim_id.to_string() + "\"}");
  EXPECT_TRUE(issues().empty());
  EXPECT_NE(log.text().find("info reported canceled inference job request_id=" + job.request_id.to_string()),
            std::string::npos);
}

TEST_F(JobFlowTest, AShutdownOrTheRuntimeDeadlineStopsTheJobWithAFailReportAndAWarningIssue) {
  const struct {
    std::optional<JobStopSignal> sent;  // none: the deadline passes
    std::string body_tail;
    std::string title;
    std::string log_line;
  } cases[] = {
      {JobStopSignal::Shutdown,
       R"(","error":"agent shutdown interrupted local inference before completion","local_fault":true,"failure_class":"runtime_failure"})",
       "Local execution stopped during shutdown", "warning reported shutdown-interrupted inference job"},
      {std::nullopt,
       R"(","error":"server runtime deadline arrived before local inference completed","local_fault":true,"failure_class":"timeout"})",
       "Local execution exceeded the runtime deadline", "warning reported runtime-deadline inference job"},
  };
  for (const auto& c : cases) {
    job.request_id = Uuid::random_v4();
    // For the shutdown case the deadline is too far off to interfere; in the other case nothing is
    // sent and 100 ms is all the job gets.
    const UtcTime deadline = c.sent ? UtcTime::now() + 1h : UtcTime::now() + 100ms;
    respond("prepare", {.body = prepare_answer(deadline)});
    respond("fail", {.body = "{}"});
    stop = execution::JobStopChannel::channel(JobStopSignal::Continue);
    script([this, sent = c.sent](const models::NodeJob&, const execution::PreparedJob&, execution::ProgressSender&,
                                 execution::JobStopReceiver& watched) -> asio::awaitable<JobExecutionOutcome> {
      // Sent from inside execution, so preparation is over by then and the stop is one of a
      // running job.
      if (sent) stop.first.send(*sent);
      JobExecutionOutcome outcome = co_await stopped_when_signalled(watched);
      co_return outcome;
    });
    // A capture of its own for each round, so a line from the round before cannot satisfy the
    // check.
    test_support::LogCapture lines;
    EXPECT_EQ(run(), "no error");
    EXPECT_EQ(raw_bodies("fail"), std::vector<std::string>{R"({"claim_id":")" + job.claim_id.to_string() + c.body_tail});
    EXPECT_NE(lines.text().find(c.log_line + " request_id=" + job.request_id.to_string()), std::string::npos) << lines.text();
    const auto active = issues();
    // The registry lives through both rounds and may still hold the first issue, so the issue is
    // found by its title and not by position.
    const auto issue = std::ranges::find(active, c.title, &models::NodeDiagnosticIssue::title);
    ASSERT_NE(issue, active.end()) << c.title;
    EXPECT_EQ(issue->severity, NodeDiagnosticSeverity::Warning);
    EXPECT_EQ(issue->code, NodeDiagnosticCode::RuntimeExecuteFailed);
    if (!c.sent) {
      std::string expected = deadline.to_string();
      // Replaces the last character of the printed time with a written-out offset, the form the
      // evidence uses for UTC.
      expected.replace(expected.size() - 1, 1, "+00:00");
      EXPECT_EQ(issue->evidence.at("absolute_runtime_deadline_at"), expected);
    }
  }
}

TEST_F(JobFlowTest, AnUnexpectedContinueIsQuarantinedWithoutAnIssue) {
  script([](auto&&...) -> asio::awaitable<JobExecutionOutcome> {
    // Continue is no reason to stop, so execution should not return it. The job must still end
    // with a report and not hang or count as done.
    co_return JobExecutionOutcome{JobExecutionOutcome::Stopped{JobStopSignal::Continue}};
  });
  EXPECT_EQ(run(), "no error");
  const std::string warning = "warning unexpected execution stop signal request_id=" + job.request_id.to_string();
  EXPECT_NE(log.text().find(warning), std::string::npos);
  EXPECT_EQ(raw_bodies("fail"),
            std::vector<std::string>{R"({"claim_id":")" + job.claim_id.to_string() +
                                     R"(","error":"agent observed an unexpected continue stop signal and quarantined the job","local_fault":true,"failure_class":"runtime_failure"})"});
  EXPECT_TRUE(issues().empty());
}

TEST_F(JobFlowTest, AFailureIsReportedBoundedWithAnIssueBySeverityAndTheToolFailureArtifact) {
  node.cli.tool_failure_artifact = (node.transport.dir / "last-tool-failure.json").string();
  // Exactly the length of the raw output "{oops". Both expected error texts are longer and arrive
  // whole, so this limit does not shorten them.
  node.cli.max_completion_output_bytes = 5;
  models::ChatExecutionRequest chat;
  // The job offers a tool, which makes a model output that breaks the tool protocol possible in
  // the first case.
  chat.tools.push_back({.function = {.name = "read"}});
  job.execution = models::InferenceExecutionRequest{chat};
  const struct {
    // The first message carries spaces, a terminal escape and a line break; "bad shape" is what
    // must be left of it. The second is built from an exception and counts as this node's fault,
    // so it is an error and not a warning.
    models::JobExecutionFailure failure;
    std::string error;
    bool local_fault;
    NodeDiagnosticSeverity severity;
    std::string title;
    bool artifact;
  } cases[] = {
      {models::JobExecutionFailure(models::NodeJobFailureClass::ProtocolMismatch, " bad \x1b[1mshape\n").with_raw_output("{oops"),
       "bad shape", false, NodeDiagnosticSeverity::Warning, "Model output did not match the tool protocol", true},
      {models::JobExecutionFailure::from_runtime_error(std::make_exception_ptr(Error("llama-cli exit status 2"))),
       "llama-cli exit status 2", true, NodeDiagnosticSeverity::Error, "Local execution failed", false},
  };
  for (const auto& c : cases) {
    // A fresh registry each round, so the single issue found below belongs to this failure.
    registry = std::make_shared<status::AgentDiagnosticsRegistry>(node.transport.writer);
    job.request_id = Uuid::random_v4();
    respond("prepare", {.body = prepare_answer(std::nullopt)});
    respond("fail", {.body = "{}"});
    stop = execution::JobStopChannel::channel(JobStopSignal::Continue);
    script([failure = c.failure](auto&&...) -> asio::awaitable<JobExecutionOutcome> { co_return failed(failure); });
    // Clears what the previous round wrote; otherwise the existence check could pass or fail on an
    // old file. Removing a file that is not there is no error.
    std::filesystem::remove(*node.cli.tool_failure_artifact);
    EXPECT_EQ(run(), "no error");
    const json fail = bodies("fail").at(0);
    EXPECT_EQ(fail["error"], c.error);
    EXPECT_EQ(fail["local_fault"], c.local_fault);
    const auto active = issues();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].severity, c.severity);
    EXPECT_EQ(active[0].title, c.title);
    EXPECT_EQ(std::filesystem::exists(*node.cli.tool_failure_artifact), c.artifact);
    if (c.artifact) {
      // The path is added to the issue's detail only; the error sent to the control plane, checked
      // above, stays free of local paths.
      EXPECT_EQ(active[0].technical_detail, c.error + " (artifact: " + *node.cli.tool_failure_artifact + ")");
      EXPECT_EQ(active[0].evidence.at("tool_failure_artifact"), *node.cli.tool_failure_artifact);
    } else {
      EXPECT_EQ(active[0].technical_detail, c.error);
      EXPECT_FALSE(active[0].evidence.contains("tool_failure_artifact"));
    }
  }
}

TEST_F(JobFlowTest, AnArtifactPathThatCannotBeWrittenOrRemovedCostsTheJobNoStep) {
  // A regular file where the artifact's folder should be: writing and removing both fail.
  const auto blocker = node.transport.dir / "not-a-folder";
  test_support::write_file(blocker, "x");
  node.cli.tool_failure_artifact = (blocker / "last-tool-failure.json").string();
  models::ChatExecutionRequest chat;
  chat.tools.push_back({.function = {.name = "read"}});
  job.execution = models::InferenceExecutionRequest{chat};
  script([](auto&&...) -> asio::awaitable<JobExecutionOutcome> {
    co_return failed(models::JobExecutionFailure(models::NodeJobFailureClass::ProtocolMismatch, "bad shape")
                         .with_raw_output("{oops"));
  });
  // The failed write must not come out as the job's own error, so the run still ends normally.
  EXPECT_EQ(run(), "no error");
  const auto fail = bodies("fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0]["error"], "bad shape");
  EXPECT_EQ(fail[0]["failure_class"], "protocol_mismatch");
  auto active = issues();
  ASSERT_EQ(active.size(), 1u);
  // With no file written, the detail and the evidence must not point to one.
  EXPECT_EQ(active[0].technical_detail, "bad shape");
  EXPECT_FALSE(active[0].evidence.contains("tool_failure_artifact"));
  EXPECT_NE(log.text().find("tool failure artifact not written"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("reported inference failure"), std::string::npos);

  // The next job of the model completes: the issue is resolved and the ending logged although
  // the artifact cannot be removed.
  job.request_id = Uuid::random_v4();
  // The new request id changed the job's paths, so the answers have to be set again. The registry
  // is kept on purpose: the issue from the first job is what this one must resolve.
  respond("prepare", {.body = prepare_answer(std::nullopt)});
  respond("complete", {.body = "{}"});
  stop = execution::JobStopChannel::channel(JobStopSignal::Continue);
  script([](const models::NodeJob& claimed, auto&&...) -> asio::awaitable<JobExecutionOutcome> {
    // The artifact's removal fails here for the same reason as its writing did, and again costs
    // nothing but a log line.
    co_return JobExecutionOutcome{JobExecutionOutcome::Completed{{.claim_id = claimed.claim_id, .output = "ok"}}};
  });
  EXPECT_EQ(run(), "no error");
  EXPECT_EQ(bodies("complete").size(), 1u);
  EXPECT_TRUE(issues().empty());
  EXPECT_NE(log.text().find("tool failure artifact not removed"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("info completed inference job request_id=" + job.request_id.to_string()), std::string::npos);
}

TEST_F(JobFlowTest, AnOutputOverTheLimitFailsTheJob) {
  script([](auto&&...) -> asio::awaitable<JobExecutionOutcome> {
    try {
      // The text is 16 bytes with its outer spaces and 12 without them. The message says 12, so
      // trimming comes before measuring.
      execution::ensure_completion_output_within_limit(5, "  far too long  ");
    } catch (...) {
      // The exception must be picked up inside the handler, where current_exception() still refers
      // to it.
      co_return failed(models::JobExecutionFailure::from_runtime_error(std::current_exception()));
    }
    // Reached only if the limit was not enforced; the default failure then carries another text
    // and the check below fails.
    co_return failed({});
  });
  EXPECT_EQ(run(), "no error");
  EXPECT_EQ(bodies("fail").at(0)["error"], "sanitized completion output exceeded the maximum allowed size of 5 bytes (got 12)");
}

TEST_F(JobFlowTest, ARejectedFailReportEndsTheJobWithItsErrorAndNoIssue) {
  respond("fail", {.status = 401, .body = "invalid node secret"});
  // The refused report is the job's error here, and it is sent once: a 401 is not retried.
  EXPECT_NE(run(), "no error");
  EXPECT_EQ(bodies("fail").size(), 1u);
  // Neither the issue nor the log line may claim a reported failure, so both have to wait until
  // the report is accepted.
  EXPECT_TRUE(issues().empty());
  EXPECT_EQ(log.text().find("reported inference failure"), std::string::npos);
}

TEST_F(JobFlowTest, ACompletedJobResolvesTheIssuesOfItsModelOnlyAndClearsTheArtifact) {
  node.cli.tool_failure_artifact = (node.transport.dir / "last-tool-failure.json").string();
  test_support::write_file(*node.cli.tool_failure_artifact, "{}");
  // This refusal means the control plane already has the completion. It is treated as success: the
  // receipt still follows and the ending is logged as completed.
  respond("complete", {.status = 409, .body = "request has already completed"});
  for (const char* model : {"tiny", "other"}) {
    for (const auto code : {NodeDiagnosticCode::RuntimePrepareFailed, NodeDiagnosticCode::RuntimeExecuteFailed}) {
      // Two codes for two models make four issues. The job ran "tiny", so its two are resolved and
      // the two of "other" stay.
      registry->upsert_issue(code, NodeDiagnosticSeverity::Error, "t", "m", {.target = std::string(model)});
    }
  }
  script([](const models::NodeJob& claimed, auto&&...) -> asio::awaitable<JobExecutionOutcome> {
    co_return JobExecutionOutcome{JobExecutionOutcome::Completed{{.claim_id = claimed.claim_id, .output = "ok"}}};
  });
  EXPECT_EQ(run(), "no error");
  EXPECT_EQ(operations(), (std::vector<std::string>{"prepare", "complete", "usage-receipts"}));
  const auto active = issues();
  EXPECT_EQ(active.size(), 2u);
  for (const auto& issue : active) EXPECT_EQ(issue.target, "other");
  // The file described an earlier failure, which no longer holds once the job has completed.
  EXPECT_FALSE(std::filesystem::exists(*node.cli.tool_failure_artifact));
  EXPECT_NE(log.text().find("info completed inference job"), std::string::npos);
}

}  // namespace
}  // namespace zarn::jobs
