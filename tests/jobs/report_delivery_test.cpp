/*
 * Checks how job reports reach the control plane and what each kind of answer leads to. The
 * fixture holds a claimed job, a fake server with prepared answers and a recorder for the retry
 * waits. Server errors and undecodable answers are retried up to the attempt limit, while a
 * rejected session ends the delivery at once. A stale answer is dropped as delivered for a
 * completion, but is an error for prepare and progress. The last two tests call the stale check
 * and the failure body builder directly, without a server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/control_plane/agent_error.hpp"
#include "src/jobs/report_delivery.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/recorded_waits.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::jobs {
namespace {

using namespace std::chrono_literals;
using models::NodeJobFailureClass;
using test_support::run_async;
using test_support::ScriptedResponse;

const context::AgentSession kClaimSession{.node_id = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10", .node_secret = "claim-secret"};
const Uuid kRequestId = *Uuid::parse("0b7f6c1e-2d3a-4e5f-8a9b-0c1d2e3f4a5b");
const Uuid kClaimId = *Uuid::parse("1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5");

// The node id defaults to the claiming node; passing another one lets a test look for reports sent
// under the wrong node.
std::string report_path(std::string_view operation, std::string_view node_id = kClaimSession.node_id) {
  return "/v1/nodes/" + std::string(node_id) + "/jobs/" + kRequestId.to_string() + "/" + std::string(operation);
}

struct ReportDeliveryTest : ::testing::Test {
  test_support::NodeRig node;
  test_support::RecordedWaits recorded;
  test_support::LogCapture log;
  // Built from node and recorded, so it has to be declared after them: members are initialized in
  // declaration order.
  JobReportContext report{.agent = node.context(kClaimSession),
                          .claimed = {.job = {.request_id = kRequestId, .claim_id = kClaimId, .model = "gemma"},
                                      .session = kClaimSession},
                          .retry_wait = recorded.wait()};

  std::vector<test_support::RecordedRequest> sent(std::string_view path) {
    std::vector<test_support::RecordedRequest> out;
    for (auto& request : node.fake.requests()) {
      if (request.path == path) out.push_back(std::move(request));
    }
    return out;
  }
  // Gives the text of the error that ended the delivery, or "no error" when it returned normally.
  std::string deliver_cancel() {
    return test_support::error_text(
        [&] { run_async(post_job_update_with_retries(report, JobReportOperation::Cancel, models::NodeJobCancelRequest{kClaimId})); });
  }
};

const ScriptedResponse kServerError{.status = 500, .body = "boom"};

TEST_F(ReportDeliveryTest, PrepareIsSignedWithTheClaimSessionAndItsAnswerDecoded) {
  node.fake.respond("POST", report_path("prepare"),
                    {.body = R"({"claim_id":")" + kClaimId.to_string() +
                             R"(","prepare_accepted_at":"2030-03-01T11:59:00Z","first_progress_deadline_at":"2030-03-01T11:59:30Z","stall_deadline_at":"2030-03-01T12:00:30Z","absolute_runtime_deadline_at":"2030-03-01T12:00:00.5Z"})"});
  const auto answer = run_async(prepare_job(report, 42));
  // The fraction of a second in the deadline must survive decoding.
  EXPECT_EQ(answer.absolute_runtime_deadline_at, UtcTime::parse("2030-03-01T12:00:00.5Z"));
  const auto requests = sent(report_path("prepare"));
  ASSERT_EQ(requests.size(), 1u);
  // Compared as exact text, so the order of the members is checked as well.
  EXPECT_EQ(requests[0].body, R"({"claim_id":")" + kClaimId.to_string() + R"(","tokens_in":42})");
  EXPECT_EQ(requests[0].header("x-node-secret"), kClaimSession.node_secret);
  EXPECT_TRUE(recorded.waits().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(ReportDeliveryTest, FailedAttemptsAreRetriedWithAGrowingJitteredDelayUntilTheLastOne) {
  node.fake.respond("POST", report_path("cancel"), kServerError);
  // After the last attempt the caller gets the server's failure itself, with URL, status and body.
  EXPECT_EQ(deliver_cancel(), "request to " + node.fake.base_url() + report_path("cancel") +
                                  " failed with 500 Internal Server Error: boom");
  // With the rig's settings untouched there are five attempts. Waits lie between attempts, so
  // there are four, and none follows the last failure.
  EXPECT_EQ(sent(report_path("cancel")).size(), 5u);
  const auto waits = recorded.waits();
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t n = 0; n < 4; ++n) {
    // The nominal delay doubles: 2, 4, 8 and 16 s. Jitter keeps each wait within 20 % of it, so
    // the first lies from 1.6 s up to, but not including, 2.4 s.
    const double nominal = 2.0 * (1 << n);
    const double waited = std::chrono::duration<double>(waits[n]).count();
    EXPECT_GE(waited, 0.8 * nominal) << n;
    EXPECT_LT(waited, 1.2 * nominal) << n;
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("warning job report failed; retrying request_id=" + kRequestId.to_string() +
                      " operation=cancel attempt=1 max_attempts=5 retry_delay_secs="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" attempt=4 max_attempts=5 "), std::string::npos);
  // The fifth failure is thrown to the caller and not announced as a retry.
  EXPECT_EQ(text.find(" attempt=5 "), std::string::npos);
}

TEST_F(ReportDeliveryTest, AttemptSettingsAreClampedToTheirLeastUsefulValues) {
  node.fake.respond("POST", report_path("cancel"), kServerError);
  // Zero attempts would never send the report, so it behaves as one: a single request and no wait.
  report.agent.cli.job_report_max_attempts = 0;
  deliver_cancel();
  EXPECT_EQ(sent(report_path("cancel")).size(), 1u);
  EXPECT_TRUE(recorded.waits().empty());

  report.agent.cli.job_report_max_attempts = 3;
  report.agent.cli.job_report_retry_base_delay_secs = 0;  // behaves as 1 s
  report.agent.cli.job_report_retry_max_delay_secs = 0;   // below the base: every wait is the base
  deliver_cancel();
  ASSERT_EQ(recorded.waits().size(), 2u);
  for (const auto wait : recorded.waits()) {
    // Without the cap the second wait would be about 2 s. The maximum of 0 is raised to the base
    // of 1 s, so both waits are 1 s with 20 % jitter.
    EXPECT_GE(wait, 800ms);
    EXPECT_LT(wait, 1200ms);
  }
}

TEST_F(ReportDeliveryTest, ASessionRejectionEndsTheDeliveryAtOnceWithoutALogLine) {
  // The second body also contains the text of a stale report. The rejected node takes precedence:
  // the delivery fails, and nothing is logged about a stale report.
  for (const ScriptedResponse& rejection : {ScriptedResponse{.status = 401, .body = R"({"error":"invalid node secret"})"},
                                            ScriptedResponse{.status = 404, .body = "node not found; request not found"}}) {
    node.fake.respond("POST", report_path("cancel"), rejection);
    // Requests pile up over both rounds, so each round checks for exactly one more.
    const std::size_t before = sent(report_path("cancel")).size();
    EXPECT_NE(deliver_cancel(), "no error");
    EXPECT_EQ(sent(report_path("cancel")).size(), before + 1);
  }
  EXPECT_TRUE(recorded.waits().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(ReportDeliveryTest, AStaleAnswerToAnOutcomeReportIsDroppedAsDeliveredEvenOnTheLastAttempt) {
  const ScriptedResponse stale{.status = 409, .body = R"({"error":"request is not in a running state"})"};
  // Answered in this order: the first attempt fails with 500 and the second, which is also the
  // last, gets the stale answer.
  node.fake.script("POST", report_path("complete"), {kServerError, stale});
  report.agent.cli.job_report_max_attempts = 2;
  const models::NodeJobCompletionRequest completion{.claim_id = kClaimId, .output = "hi"};
  // Any exception would fail the test, so returning normally is itself the check that the stale
  // report counts as delivered.
  run_async(post_job_update_with_retries(report, JobReportOperation::Complete, completion));
  EXPECT_EQ(sent(report_path("complete")).size(), 2u);
  EXPECT_EQ(recorded.waits().size(), 1u);
  EXPECT_NE(log.text().find("warning job report became stale after request rollover; dropping local report request_id=" +
                            kRequestId.to_string() + " operation=complete error="),
            std::string::npos)
      << log.text();
}

TEST_F(ReportDeliveryTest, AStaleAnswerToPrepareOrProgressIsAnErrorAtOnce) {
  node.fake.respond("POST", report_path("prepare"), {.status = 404, .body = "request not found"});
  node.fake.respond("POST", report_path("progress"), {.status = 409, .body = "expired absolute runtime deadline"});
  // The caller of prepare or progress has to learn that the job is no longer its own, so the stale
  // answer is thrown on the first attempt instead of being dropped.
  EXPECT_NE(test_support::error_text([&] { run_async(prepare_job(report, 1)); }), "no error");
  EXPECT_NE(test_support::error_text(
                [&] { run_async(report_job_progress(report, {.claim_id = kClaimId, .phase = models::NodeJobPhase::Running})); }),
            "no error");
  EXPECT_EQ(sent(report_path("prepare")).size(), 1u);
  EXPECT_EQ(sent(report_path("progress")).size(), 1u);
  EXPECT_TRUE(recorded.waits().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(ReportDeliveryTest, AnAcceptedAnswerThatDoesNotDecodeIsRetried) {
  // The request is accepted, but an empty object lacks the fields a prepare answer needs, so
  // decoding fails and counts as a failed attempt.
  node.fake.respond("POST", report_path("prepare"), {.body = "{}"});
  report.agent.cli.job_report_max_attempts = 2;
  const std::string error = test_support::error_text([&] { run_async(prepare_job(report, 1)); });
  EXPECT_TRUE(error.starts_with("failed to decode JSON response from " + node.fake.base_url() + report_path("prepare")))
      << error;
  EXPECT_EQ(sent(report_path("prepare")).size(), 2u);
  EXPECT_NE(log.text().find("failed to decode JSON response from"), std::string::npos);
}

TEST_F(ReportDeliveryTest, EachAttemptSignsWithTheCurrentSessionOfTheClaimingNode) {
  const context::AgentSession rotated{.node_id = kClaimSession.node_id, .node_secret = "rotated"};
  const context::AgentSession other{.node_id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", .node_secret = "other-node"};
  node.fake.respond("POST", report_path("cancel"), {.body = "{}"});
  // The other node's path would accept a report too, so one sent there by mistake is recorded and
  // caught by the last check.
  node.fake.respond("POST", report_path("cancel", other.node_id), {.body = "{}"});
  // A new secret for the claiming node is picked up. When the shared session belongs to another
  // node, the session of the claim is used instead.
  for (const auto& [shared, expected] : {std::pair{rotated, rotated}, std::pair{other, kClaimSession}}) {
    report.agent = node.context(shared);
    EXPECT_EQ(deliver_cancel(), "no error");
    const auto requests = sent(report_path("cancel"));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("x-node-secret"), expected.node_secret);
  }
  EXPECT_TRUE(sent(report_path("cancel", other.node_id)).empty());
}

TEST(StaleJobReport, StatusBodyAndOperation) {
  const auto stale = [](JobReportOperation operation, std::uint16_t status, std::string body) {
    return is_stale_job_report_error(operation, control_plane::AgentError("https://cp/x", status, std::move(body)));
  };
  // Both the status and the text decide. The same phrase is stale with 409 but not with 500, and
  // the match is case-sensitive. An expired runtime deadline is stale for progress only; a
  // completion with that answer stays an error.
  const struct {
    std::uint16_t status;
    std::string body;
    bool for_complete;
    bool for_progress;
  } cases[] = {
      {409, "request is not in a running state", true, true},
      {409, "request has already completed", true, true},
      {409, "expired absolute runtime deadline", false, true},
      {404, "request not found", true, true},
      {401, "request is not assigned to this node", true, true},
      {401, "claim_id does not match", true, true},
      {409, "Request Not Found", false, false},
      {500, "request is not in a running state", false, false},
      {404, "node not found", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stale(JobReportOperation::Complete, c.status, c.body), c.for_complete) << c.status << " " << c.body;
    EXPECT_EQ(stale(JobReportOperation::Progress, c.status, c.body), c.for_progress) << c.status << " " << c.body;
  }
  // A plain Error carries no HTTP status, so matching text alone does not make it stale.
  EXPECT_FALSE(is_stale_job_report_error(JobReportOperation::Complete, Error("request not found")));
}

TEST(FailReportBody, BoundedTextAndTheFaultFromTheClass) {
  config::Cli cli;
  cli.max_failure_error_bytes = 8;
  const models::NodeJob job{.claim_id = kClaimId};
  const auto body = [&](NodeJobFailureClass failure_class) {
    // The leading space, the colour escape and the line break are removed first; the 8-byte limit
    // then cuts "exit status 1: oops" to "exit sta". The raw output must not show up in the
    // report.
    auto failure = models::JobExecutionFailure(failure_class, " \x1b[31mexit status 1: oops\n").with_raw_output("secret output");
    return node_failure_request_for_execution_failure(cli, job, failure);
  };
  EXPECT_EQ(body(NodeJobFailureClass::ProcessFailure),
            (models::NodeJobFailureRequest{.claim_id = kClaimId, .error = "exit sta", .local_fault = true,
                                           .failure_class = NodeJobFailureClass::ProcessFailure}));
  // The class alone sets the fault: the same message is a local fault as a process failure, but
  // not as a parse error.
  EXPECT_FALSE(body(NodeJobFailureClass::ParseError).local_fault);
  EXPECT_EQ(wire::to_json(body(NodeJobFailureClass::ParseError)),
            R"({"claim_id":")" + kClaimId.to_string() + R"(","error":"exit sta","local_fault":false,"failure_class":"parse_error"})");
}

}  // namespace
}  // namespace zarn::jobs
