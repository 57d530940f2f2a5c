/*
 * Runs the post-job reporting calls against a fake control plane and checks what reaches it: the
 * complete report, the signed usage receipt and the uploaded audit artifacts. The base fixture
 * scripts the server's answers in its constructor and holds the report context that the calls
 * take, and a test that needs another answer scripts it before running the call. Each call runs to
 * its end through run_async, after which the tests read the recorded requests, the thrown error's
 * text or the captured log. The artifact tests build on the same fixture and script an answer for
 * each upload path they expect to be used.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "src/jobs/outcome_reports.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::jobs {
namespace {

using nlohmann::json;
using test_support::run_async;

const context::AgentSession kOutcomeSession{.node_id = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", .node_secret = "outcome-secret"};
// The parse result is dereferenced unchecked, so the literal must stay a valid UUID.
const Uuid kOutcomeRequest = *Uuid::parse("6f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c");

// Member order matters: report is initialised from node, so node has to be declared first.
struct OutcomeReportsTest : ::testing::Test {
  test_support::NodeRig node;
  test_support::LogCapture log;
  JobReportContext report{.agent = node.context(kOutcomeSession),
                          .claimed = {.job = {.request_id = kOutcomeRequest, .claim_id = Uuid::random_v4(), .model = "qwen"},
                                      .session = kOutcomeSession}};
  const std::string job_path = "/v1/nodes/" + kOutcomeSession.node_id + "/jobs/" + kOutcomeRequest.to_string();
  const std::string receipts_path = "/v1/nodes/" + kOutcomeSession.node_id + "/usage-receipts";

  // The default receipt answer is a 200 whose body lists a rejected entry. The first test still
  // expects an empty log, so a rejection inside a successful answer must not produce a warning.
  OutcomeReportsTest() {
    node.fake.respond("POST", job_path + "/complete", {.body = "{}"});
    node.fake.respond("POST", receipts_path, {.body = R"({"accepted":0,"duplicates":0,"rejected":["bad"]})"});
  }
  // Keeps the order of arrival; an empty result is how tests show that a report was never sent.
  std::vector<test_support::RecordedRequest> sent_to(const std::string& path) {
    std::vector<test_support::RecordedRequest> out;
    for (auto& request : node.fake.requests()) {
      if (request.path == path) out.push_back(std::move(request));
    }
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : node.fake.requests()) out.push_back(request.path);
    return out;
  }
};

// The signing text below spells these numbers out as 7, 2 and 1500, so both have to change
// together.
const models::NodeJobCompletionRequest kCompletion{.tokens_in = 7, .output = "Hello", .tokens_out = 2, .duration_ms = 1500,
                                                   .finish_reason = models::InferenceFinishReason::Stop};

TEST_F(OutcomeReportsTest, TheCompleteReportIsFollowedByOneSignedUsageReceipt) {
  // Taken before the call as a lower bound for completed_at. A time cut to whole seconds in the
  // JSON could parse as earlier than this and fail the check.
  const auto before = UtcTime::now();
  run_async(complete_job(report, kCompletion));
  // Comparing the full list proves the order and also that no other request was made.
  EXPECT_EQ(paths(), (std::vector<std::string>{job_path + "/complete", receipts_path}));

  const auto receipts = sent_to(receipts_path);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].header("x-node-secret"), kOutcomeSession.node_secret);
  const json receipt = json::parse(receipts[0].body)["receipts"].at(0);
  // Keys in the receipt's order, "failure" left out.
  std::size_t last = 0;
  // The raw body is searched because the parsed json object sorts its keys by name and loses the
  // sent order. The opening quote in the pattern keeps "model" from matching inside
  // "execution_model".
  for (const char* key : {"receipt_id", "request_id", "model", "execution_model", "tokens_in", "tokens_out",
                          "duration_ms", "success", "completed_at", "signature"}) {
    const std::size_t at = receipts[0].body.find(fmt::format("\"{}\":", key));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(receipt["request_id"], kOutcomeRequest.to_string());
  EXPECT_EQ(receipt["model"], "qwen");
  EXPECT_EQ(receipt["execution_model"], "qwen");
  EXPECT_EQ(receipt["tokens_in"], 7);
  EXPECT_EQ(receipt["tokens_out"], 2);
  EXPECT_EQ(receipt["duration_ms"], 1500);
  EXPECT_EQ(receipt["success"], true);
  EXPECT_FALSE(receipt.contains("failure"));
  const auto completed_at = UtcTime::parse(receipt["completed_at"].get<std::string>());
  ASSERT_TRUE(completed_at);
  EXPECT_GE(*completed_at, before);

  // The signature is the HMAC of the documented signing text, keyed with the node secret.
  const std::string signing_text = fmt::format(
      "zarn-node-usage-receipt:v1\n{}\n{}\n{}\nqwen\nqwen\n7\n2\n1500\ntrue\n\n{}", kOutcomeSession.node_id,
      receipt["receipt_id"].get<std::string>(), kOutcomeRequest.to_string(), completed_at->to_string_nanos());
  // The empty line between true and the time is signed too, although the receipt has no failure
  // key. The time is rendered again from the parsed completed_at, so the JSON must carry enough
  // digits to rebuild the same nanosecond text.
  EXPECT_EQ(receipt["signature"], crypto::hmac_sha256_hex(kOutcomeSession.node_secret, signing_text));
  EXPECT_EQ(log.text(), "");
}

TEST_F(OutcomeReportsTest, AStaleCompleteReportStillSendsTheReceipt) {
  // Takes the place of the constructor's 200. A 404 must not throw out of complete_job, whereas
  // the 401 in the next test must.
  node.fake.respond("POST", job_path + "/complete", {.status = 404, .body = "request not found"});
  run_async(complete_job(report, kCompletion));
  EXPECT_EQ(sent_to(receipts_path).size(), 1u);
}

TEST_F(OutcomeReportsTest, ARejectedCompleteReportEndsTheJobWithoutAReceipt) {
  node.fake.respond("POST", job_path + "/complete", {.status = 401, .body = "invalid node secret"});
  // error_text gives "no error" when nothing was thrown, so this asserts that complete_job throws.
  EXPECT_NE(test_support::error_text([&] { run_async(complete_job(report, kCompletion)); }), "no error");
  EXPECT_TRUE(sent_to(receipts_path).empty());
}

TEST_F(OutcomeReportsTest, AFailedReceiptIsOnlyAWarning) {
  // A server error, an undecodable 200 and a node id that is no UUID. The last fails despite a
  // well-formed scripted answer, and none of the three may throw.
  const struct {
    std::string node_id;
    test_support::ScriptedResponse answer;
    std::string logged;
  } cases[] = {
      {kOutcomeSession.node_id, {.status = 500, .body = "down"}, "failed with 500 Internal Server Error: down"},
      {kOutcomeSession.node_id, {.body = "not json"}, "failed to decode JSON response from"},
      {"node-7", {.body = "{}"}, "stored node session id is not a valid UUID"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a warning from an earlier case cannot satisfy the checks.
    test_support::LogCapture warnings;
    // The node id sits in both the agent context and the claimed session, so both are switched.
    report.agent = node.context({.node_id = c.node_id, .node_secret = "s"});
    report.claimed.session.node_id = c.node_id;
    node.fake.respond("POST", "/v1/nodes/" + c.node_id + "/usage-receipts", c.answer);
    models::NodeUsageReceipt receipt = build_usage_receipt(report.claimed.job, kCompletion, UtcTime::now());
    run_async(submit_usage_receipt(report, std::move(receipt)));
    EXPECT_NE(warnings.text().find("warning failed to submit post-completion usage receipt error="), std::string::npos)
        << warnings.text();
    EXPECT_NE(warnings.text().find(c.logged), std::string::npos) << warnings.text();
  }
}

struct RustArtifactUploadTest : OutcomeReportsTest {
  std::string artifact_path(std::string_view id) { return job_path + "/rust-artifacts/" + std::string(id); }
  void accept(std::string_view id) { node.fake.respond("POST", artifact_path(id), {.body = "{}"}); }
};

TEST_F(RustArtifactUploadTest, TextsUpToTheLimitGoWholeLargerOnesInPartsWithAManifest) {
  // Exactly 524288 bytes still goes whole; one byte more gives a part of 524288 bytes and a part
  // of 1.
  const std::string whole(524288, 'a');
  const std::string split = std::string(524288, 'b') + "c";
  for (const char* id : {"report_1", "log_2", "log_2.part0000", "log_2.part0001"}) accept(id);
  models::RustAuditExecutionResult result{.artifacts = {"report_1"},
                                          .artifact_payloads = {{"report_1", whole}, {"log_2", split}}};
  run_async(upload_rust_audit_result_artifacts(report, result));

  EXPECT_TRUE(result.artifact_payloads.empty());
  // The id already listed is not repeated, the new one is appended, and part ids stay out of the
  // list.
  EXPECT_EQ(result.artifacts, (std::vector<std::string>{"report_1", "log_2"}));
  // Uploads follow the ids' order, log_2 before report_1, not the order written above. The
  // manifest takes the artifact's own id and goes after its parts.
  EXPECT_EQ(paths(), (std::vector<std::string>{artifact_path("log_2.part0000"), artifact_path("log_2.part0001"),
                                               artifact_path("log_2"), artifact_path("report_1")}));
  const auto requests = node.fake.requests();
  EXPECT_EQ(requests[0].body, std::string(524288, 'b'));
  EXPECT_EQ(requests[1].body, "c");
  // Size and hash cover the joined text, 524289 bytes, not the single parts.
  EXPECT_EQ(requests[2].body, R"({"artifact_id":"log_2","bytes":524289,"chunks":["log_2.part0000","log_2.part0001"],"kind":"chunked_text","sha256":")" +
                                  crypto::sha256_hex(split) + R"("})");
  EXPECT_EQ(requests[3].body, whole);
  for (const auto& request : requests) EXPECT_EQ(request.header("x-node-secret"), kOutcomeSession.node_secret);
}

TEST_F(RustArtifactUploadTest, APartNeverSplitsACharacter) {
  accept("x.part0000");
  accept("x.part0001");
  accept("x");
  // The two-byte character fills bytes 524287 and 524288, so a cut at 524288 would halve it. The
  // first part therefore ends one byte early and the second holds 3 bytes. The z also ends the hex
  // escape; a letter from a to f would be read as part of it.
  const std::string text = std::string(524287, 'a') + "\xC3\xA9z";
  models::RustAuditExecutionResult result{.artifact_payloads = {{"x", text}}};
  run_async(upload_rust_audit_result_artifacts(report, result));
  const auto requests = node.fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, std::string(524287, 'a'));
  EXPECT_EQ(requests[1].body, "\xC3\xA9z");
}

TEST_F(RustArtifactUploadTest, AnInvalidIdEndsTheUploadBeforeAnythingOfItIsSent) {
  // The oversized payload calls for parts, whose nine-character suffix would make ids of 129
  // characters.
  const std::string long_id(120, 'l');
  const struct {
    std::string id;
    std::string payload;
  } cases[] = {{"../escape", "x"}, {long_id, std::string(524289, 'x')}};
  for (const auto& c : cases) {
    models::RustAuditExecutionResult result{.artifact_payloads = {{c.id, c.payload}}};
    const std::string error = test_support::error_text([&] { run_async(upload_rust_audit_result_artifacts(report, result)); });
    EXPECT_NE(error.find("invalid Rust audit artifact id '"), std::string::npos) << error;
    EXPECT_TRUE(result.artifacts.empty());
  }
  // Checked after the loop, so it covers both cases: not even a first part went out.
  EXPECT_TRUE(node.fake.requests().empty());
}

}  // namespace
}  // namespace zarn::jobs
