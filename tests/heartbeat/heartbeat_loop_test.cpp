// One heartbeat: its answer applied (cancellations, operator actions) or its failure recorded
// and a refused session recovered; the shutdown heartbeat; the startup-diagnostics report.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "src/control_plane/agent_error.hpp"
#include "src/heartbeat/heartbeat_answer.hpp"
#include "src/heartbeat/heartbeat_loop.hpp"
#include "src/heartbeat/shutdown_heartbeat.hpp"
#include "src/heartbeat/startup_diagnostics.hpp"
#include "tests/support/ed25519_verify.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::heartbeat {
namespace {

using models::NodeDiagnosticCode;
using models::NodeOperatorActionKind;
using models::NodeOperatorActionState;
using test_support::run_async;
using test_support::ScopedEnv;
using test_support::ScriptedResponse;

// The path and the challenge below repeat this node id, so the three have to change together or
// the scripted answers no longer match the requests.
const context::AgentSession kSession{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "beat-secret"};
const std::string kHeartbeatPath = "/v1/nodes/7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10/heartbeat";
const ScriptedResponse kChallenge{.body = R"({"node_id":"7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10",)"
                                          R"("challenge_id":"9b2f4c1e-5d6a-4e7b-8c9d-0e1f2a3b4c5d",)"
                                          R"("challenge":"c","expires_at":"2030-01-01T00:00:00Z"})"};

// Each test scripts the control plane's answers on node.fake, runs a beat, then reads the effects
// from the registry, the stop receiver, the recorded requests and the log. Members are built in
// the order they are declared: the environment is set before the context is made, and the log
// capture comes last, so nothing logged while building the others enters the exact log
// comparisons.
struct HeartbeatTest : ::testing::Test {
  test_support::NodeRig node;
  ScopedEnv no_telemetry{"ZARN_AGENT_HOST_TELEMETRY_ENABLED", "false"};
  context::AgentRuntimeContext context = node.context(kSession);
  // One registry serves all beats of a test, which lets a later beat resolve what an earlier one
  // recorded.
  std::shared_ptr<status::AgentDiagnosticsRegistry> registry =
      std::make_shared<status::AgentDiagnosticsRegistry>(node.transport.writer);
  context::SharedJobStateHandle jobs =
      std::make_shared<context::SharedJobState>(test_support::test_runtime().executor());
  test_support::LogCapture log;

  void beat() { run_async(heartbeat_once(context, jobs, registry)); }
  // False means either never raised or resolved since, as only open issues are searched. A test
  // that must tell the two apart also looks at recent_resolved_issues.
  bool active(NodeDiagnosticCode code) {
    const auto issues = registry->snapshot().active_issues;
    return std::ranges::any_of(issues, [code](const auto& issue) { return issue.code == code; });
  }
  // Recovery and registration requests reach the same fake server. Filtering by path makes index n
  // the nth heartbeat, whatever was sent in between.
  std::vector<test_support::RecordedRequest> heartbeats() {
    std::vector<test_support::RecordedRequest> out;
    for (auto& request : node.fake.requests()) {
      if (request.path == kHeartbeatPath) out.push_back(std::move(request));
    }
    return out;
  }
  // The sender moves into running_jobs, where the code under test finds it by request id, and the
  // test keeps the receiver to see what was sent.
  execution::JobStopReceiver running_job(const Uuid& request_id) {
    auto [sender, receiver] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
    run_async(jobs->running_jobs.insert(request_id, std::move(sender)));
    // A structured binding is not moved implicitly on return, so the explicit move is needed to
    // avoid a copy.
    return std::move(receiver);
  }
};

TEST_F(HeartbeatTest, AnAnswerCancelsListedJobsAndRunsItsOperatorActions) {
  const Uuid job = Uuid::random_v4();
  auto stop = running_job(job);
  // Raised before the beat so that its absence afterwards shows that a successful beat resolves
  // it.
  registry->upsert_issue(NodeDiagnosticCode::HeartbeatReportFailed, models::NodeDiagnosticSeverity::Error, "t", "m", {});
  const Uuid action = Uuid::random_v4();
  // The first cancelled id belongs to no running job. It must neither keep the second from being
  // stopped nor add a log line, which the exact log comparison below checks.
  node.fake.respond("POST", kHeartbeatPath,
                    {.body = nlohmann::json{{"cancel_request_ids", {Uuid::random_v4().to_string(), job.to_string()}},
                                            {"queued_work_available", true},
                                            {"operator_actions",
                                             {{{"action_id", action.to_string()},
                                               {"kind", "retry_failed_model_action"},
                                               {"state", "queued"},
                                               {"title", "Retry"},
                                               {"requested_at", "2026-01-01T00:00:00Z"},
                                               {"updated_at", "2026-01-01T00:00:00Z"}}}}}
                                 .dump()});
  beat();

  EXPECT_EQ(stop.current(), execution::JobStopSignal::ControlPlaneCancel);
  EXPECT_FALSE(active(NodeDiagnosticCode::HeartbeatReportFailed));
  // A single action gives two updates, Running before it starts and then its outcome, so the
  // control plane can follow its progress.
  const auto updates = registry->take_operator_action_updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].state, NodeOperatorActionState::Running);
  EXPECT_EQ(updates[0].message, "running operator action 'Retry'");
  EXPECT_EQ(updates[1].state, NodeOperatorActionState::Completed);
  EXPECT_EQ(updates[1].message, "retry is handled by the control plane");
  EXPECT_EQ(log.text(),
            "info received cancellation request for running job request_id=" + job.to_string() + "\n" +
                "debug control plane reports queued work available for this node\n");
  EXPECT_EQ(heartbeats().at(0).header("x-node-secret"), kSession.node_secret);
}

// This 403 is not treated as a lost session: NodeAuthFailed stays inactive and the log holds just
// the beat's own failure. The 401 and 404 answers in the recovery tests below are the ones that
// start a recovery.
TEST_F(HeartbeatTest, AFailedBeatIsRecordedAndWarned) {
  node.fake.respond("POST", kHeartbeatPath, {.status = 403, .body = "node disabled"});
  beat();
  EXPECT_TRUE(active(NodeDiagnosticCode::HeartbeatReportFailed));
  EXPECT_TRUE(active(NodeDiagnosticCode::ControlPlaneUnreachable));
  EXPECT_FALSE(active(NodeDiagnosticCode::NodeAuthFailed));
  EXPECT_EQ(log.text(), "warning heartbeat failed error=\"request to " + node.fake.base_url() + kHeartbeatPath +
                            " failed with 403 Forbidden: node disabled\"\n");
}

TEST_F(HeartbeatTest, AnAnswerThatDoesNotDecodeIsAFailedBeat) {
  node.fake.respond("POST", kHeartbeatPath, {.body = "not json"});
  beat();
  EXPECT_TRUE(active(NodeDiagnosticCode::HeartbeatReportFailed));
  // Only the start is compared, so the wording of the decode error that follows may vary.
  EXPECT_TRUE(log.text().starts_with("warning heartbeat failed error=\"failed to decode JSON response from " +
                                     node.fake.base_url() + kHeartbeatPath))
      << log.text();
}

TEST_F(HeartbeatTest, ARefusedSessionIsRecoveredAndTheNextBeatUsesIt) {
  // The two answers are used in order, the refusal by the first beat and the empty object by the
  // second.
  node.fake.script("POST", kHeartbeatPath, {{.status = 401, .body = "invalid node secret"}, {.body = "{}"}});
  node.fake.respond("POST", "/v1/nodes/recover/challenge", kChallenge);
  node.fake.respond("POST", "/v1/nodes/recover", {.body = R"({"node_id":")" + kSession.node_id + R"(","node_secret":"fresh"})"});
  beat();
  EXPECT_FALSE(active(NodeDiagnosticCode::NodeAuthFailed));
  // Recovery does not resend the refused beat. The heartbeat issue stays open until the next beat
  // succeeds, while the authentication issue is already resolved.
  EXPECT_TRUE(active(NodeDiagnosticCode::HeartbeatReportFailed));
  EXPECT_EQ(registry->snapshot().recent_resolved_issues.back().code, NodeDiagnosticCode::NodeAuthFailed);
  // A refusal that recovery repairs is not worth a warning.
  EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();

  beat();
  // The new secret reaches the second beat through the shared context, with no restart or
  // rebuilding of it.
  EXPECT_EQ(heartbeats().at(1).header("x-node-secret"), "fresh");
  EXPECT_FALSE(active(NodeDiagnosticCode::HeartbeatReportFailed));
}

TEST_F(HeartbeatTest, AFailedRecoveryLeavesTheNodeUnauthenticated) {
  // The beat, the recovery challenge and registration are all refused, so no route can yield a new
  // session and the authentication issue has to stay open.
  node.fake.respond("POST", kHeartbeatPath, {.status = 404, .body = "node not found"});
  node.fake.respond("POST", "/v1/nodes/recover/challenge", {.status = 404, .body = "unknown key"});
  node.fake.respond("POST", "/v1/nodes/register", {.status = 403, .body = "registration closed"});
  beat();
  EXPECT_TRUE(active(NodeDiagnosticCode::NodeAuthFailed));
  const std::string text = log.text();
  // Two warnings are expected, the recovery's failure first and the beat's own after it.
  const auto recovery = text.find("warning heartbeat session recovery failed recovery_error=\"request to ");
  const auto failed = text.find("warning heartbeat failed error=\"request to ");
  EXPECT_NE(recovery, std::string::npos) << text;
  EXPECT_GT(failed, recovery) << text;
}

TEST_F(HeartbeatTest, OperatorActionsEndCompletedOrFailedWithABoundedText) {
  // Both variables are unset so that a setting on the machine running the tests cannot enable the
  // setup, which is expected to fail as disabled.
  ScopedEnv no_setup("ZARN_AUTO_SETUP_LLAMA", std::nullopt);
  ScopedEnv no_other_setup("ZARN_SETUP_LLAMA", std::nullopt);
  // One path cannot be run and the other is a program that simply succeeds, so the preflight must
  // blame the first tool and not the second.
  context.cli.llama_cli_path = "/nonexistent/llama-cli";
  context.cli.llama_tokenize_path = "/bin/true";
  // Failure texts are cut at 40 bytes: "required llama runtime binaries are miss" is exactly that
  // long. The successful message, at 33 bytes, would fit anyway.
  context.cli.max_failure_error_bytes = 40;
  const auto action = [](NodeOperatorActionKind kind) {
    return models::NodeOperatorAction{.action_id = Uuid::random_v4(), .kind = kind, .title = "t"};
  };
  // The actions run in the order given, and the two failures do not keep the third from
  // completing.
  run_async(execute_operator_actions(context, registry,
                                     {action(NodeOperatorActionKind::RerunPreflight),
                                      action(NodeOperatorActionKind::AttemptRuntimeSetup),
                                      action(NodeOperatorActionKind::RefreshModelInventory)}));
  std::vector<std::pair<NodeOperatorActionState, std::optional<std::string>>> outcomes;
  for (const auto& update : registry->take_operator_action_updates()) {
    // Start updates are skipped, leaving one outcome for each action; its text is the failure if
    // there is one, otherwise the message.
    if (update.state == NodeOperatorActionState::Running) continue;
    outcomes.emplace_back(update.state, update.failure ? update.failure : update.message);
  }
  EXPECT_EQ(outcomes, (decltype(outcomes){
                          {NodeOperatorActionState::Failed, "required llama runtime binaries are miss"},
                          {NodeOperatorActionState::Failed, "automatic runtime setup is disabled; ena"},
                          {NodeOperatorActionState::Completed, "managed model inventory refreshed"},
                      }));
  // The failed preflight reports the tool that does not run.
  EXPECT_TRUE(active(NodeDiagnosticCode::MissingLlamaCli));
  EXPECT_FALSE(active(NodeDiagnosticCode::MissingLlamaTokenize));

  // With the path repaired, a second preflight has to resolve the issue the first one raised, not
  // just avoid raising it again.
  context.cli.llama_cli_path = "/bin/true";
  run_async(execute_operator_actions(context, registry, {action(NodeOperatorActionKind::RerunPreflight)}));
  EXPECT_EQ(registry->take_operator_action_updates().back().message, "local preflight checks completed");
  EXPECT_FALSE(active(NodeDiagnosticCode::MissingLlamaCli));
}

TEST_F(HeartbeatTest, TheShutdownHeartbeatOnlyLogsItsCancellations) {
  const Uuid job = Uuid::random_v4();
  auto stop = running_job(job);
  // The count is set by hand and differs from the single entry in running_jobs, which shows that
  // the body reports this counter. Draining is what makes the node report itself unavailable
  // below.
  jobs->active_jobs = 3;
  jobs->draining = true;
  const Uuid other = Uuid::random_v4();
  node.fake.script("POST", kHeartbeatPath,
                   {{.body = R"({"cancel_request_ids":[")" + job.to_string() + R"(",")" + other.to_string() + R"("]})"},
                    {.status = 401, .body = "invalid node secret"}});
  run_async(send_heartbeat_once(context, *jobs));
  // The job is listed for cancellation yet its signal is untouched, unlike in a regular beat.
  EXPECT_EQ(stop.current(), execution::JobStopSignal::Continue);
  // Both ids are logged, whether or not their job is running here. The list is written as JSON
  // inside a quoted field, hence the escaped quotes.
  EXPECT_EQ(log.text(), "info shutdown heartbeat returned outstanding cancel requests cancel_request_ids=\"[\\\"" +
                            job.to_string() + "\\\", \\\"" + other.to_string() + "\\\"]\"\n");
  const auto body = nlohmann::json::parse(heartbeats().at(0).body);
  EXPECT_EQ(body["active_jobs"], 3);
  EXPECT_EQ(body["available"], false);
  EXPECT_FALSE(body.contains("diagnostics"));

  // A refused session comes back as the error; nothing is recovered.
  EXPECT_NE(test_support::error_text([&] { run_async(send_heartbeat_once(context, *jobs)); }).find("401"), std::string::npos);
  // One request for each of the two calls; a recovery attempt would have added another.
  EXPECT_EQ(node.fake.request_count(), 2u);
}

// The signed text must match byte for byte on both sides. The fields are joined by colons exactly
// as given, so the blanks around " inst " stay. The fraction is left out when zero and takes three
// digits for 123'000'000 nanoseconds but nine for 123'456'789.
TEST(StartupDiagnosticsSignature, TimeInRfc3339WithTheUtcOffsetSpelledOut) {
  const struct {
    std::uint32_t nanos;
    const char* time;
  } cases[] = {{0, "2026-03-01T10:20:30+00:00"}, {123'000'000, "2026-03-01T10:20:30.123+00:00"},
               {123'456'789, "2026-03-01T10:20:30.123456789+00:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(startup_diagnostics_signature_message(" inst ", "node name", "local:inst",
                                                    *UtcTime::parse("2026-03-01T10:20:30Z") + std::chrono::nanoseconds(c.nanos)),
              std::string("zarn-startup-diagnostics:v1: inst :node name:local:inst:") + c.time);
  }
}

TEST_F(HeartbeatTest, TheStartupReportGoesOnlyWithDiagnosticActivityAndIsSigned) {
  const auto submit = [&] {
    run_async(try_submit_startup_diagnostics("inst-1", context.http_client, context.control_plane_pool, context.cli,
                                             context.enrollment_identity, registry));
  };
  // The registry is still empty, so the call must return without sending anything.
  submit();
  EXPECT_EQ(node.fake.request_count(), 0u);

  // Raised and resolved: no active issue, but two events.
  registry->upsert_issue(NodeDiagnosticCode::Other, models::NodeDiagnosticSeverity::Error, "t", "m", {});
  // The issue is closed again before the report, so the recorded events alone have to be reason
  // enough to send it.
  registry->resolve_issue(NodeDiagnosticCode::Other, std::nullopt, "fine");
  node.fake.respond("POST", "/v1/nodes/startup-diagnostics", {.body = ""});
  submit();
  const auto sent = node.fake.requests().at(0);
  // The report carries no node secret; the enrollment key's signature, checked below, identifies
  // the sender instead.
  EXPECT_FALSE(sent.header("x-node-secret"));
  const auto report = nlohmann::json::parse(sent.body);
  EXPECT_EQ(report["wallet_address"], "local:inst-1");
  EXPECT_EQ(report["diagnostics"]["active_issues"], nlohmann::json::array());
  // The signature covers the time, so the message is rebuilt from the report's own timestamp. A
  // fraction lost between signing and writing the report would make the verification fail.
  const auto generated_at = UtcTime::parse(report["diagnostics"]["generated_at"].get<std::string>());
  ASSERT_TRUE(generated_at);
  EXPECT_TRUE(test_support::ed25519_verifies(
      report["enrollment_pubkey"].get<std::string>(),
      startup_diagnostics_signature_message("inst-1", node.cli.node_name, "local:inst-1", *generated_at),
      report["enrollment_signature"].get<std::string>()));
  // The empty answer does not decode: logged, never thrown.
  EXPECT_TRUE(log.text().starts_with("warning failed to publish startup diagnostics error=\"failed to decode JSON response from "))
      << log.text();
}

}  // namespace
}  // namespace zarn::heartbeat
