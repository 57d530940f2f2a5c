#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"
#include "tests/rust_audit/audit_rig.hpp"

namespace zarn::rust_audit {
namespace {

using execution::JobStopSignal;
using models::RustAuditEndpointType;
using models::RustAuditExecutionResult;
using models::RustAuditModelPolicy;
using testing::AuditRig;
using testing::kApproval;
using Stages = std::vector<std::string>;

// The single low finding matters: a finding below high still gives risk "medium", while an empty
// list gives "low". The confidence of 0.9 is high enough that passing checks under the default
// policy do not escalate. One test compares the stored artifact with this text byte for byte.
constexpr const char* kConfidentTriage =
    R"({"diagnosis":"looks fine","confidence":0.9,"findings":[{"severity":"low","category":"style",)"
    R"("file":"src/lib.rs","message":"m","source":"worker"}]})";

// The signal is already set when the job starts, so not even the first stage is announced, no
// model is asked and no sandbox directory stays behind.
TEST(AuditPipeline, StopSetBeforeTheStartEndsBeforeAnyStage) {
  AuditRig rig;
  rig.request.repo_archive_base64 = testing::passing_crate().base64();
  // run() is used here because complete() throws when the outcome is a stop.
  const RustAuditOutcome outcome = rig.run(JobStopSignal::ControlPlaneCancel);
  const auto* stopped = std::get_if<RustAuditOutcome::Stopped>(&outcome.value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->signal, JobStopSignal::ControlPlaneCancel);
  EXPECT_EQ(rig.stages(), Stages{});
  EXPECT_TRUE(rig.models.calls().empty());
  EXPECT_FALSE(rig.sandboxes_left());
}

TEST(AuditPipeline, PassingChecksGetOneTriage) {
  AuditRig rig;
  rig.request.repo_archive_base64 = testing::passing_crate().base64();
  rig.models.reply(kConfidentTriage);
  // The clock is read before the job starts and again after it ends, so this span encloses the
  // billed one and can serve as its upper bound.
  const auto started = std::chrono::steady_clock::now();
  const RustAuditExecutionResult result = rig.complete();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(result.job_id, rig.job_id.to_string());
  EXPECT_EQ(result.status, "pass");
  EXPECT_EQ(result.summary, "Rust checks passed.");
  EXPECT_EQ(result.risk, "medium");  // from the worker's one low finding
  // The suffix is needed: 0.9f and the double 0.9 are different values, and this comparison is
  // exact.
  EXPECT_EQ(result.confidence, 0.9f);
  EXPECT_EQ(result.findings.size(), 1u);
  EXPECT_TRUE(result.repair_attempts.empty());
  EXPECT_FALSE(result.review);
  EXPECT_FALSE(result.pipeline.escalation_reason);
  EXPECT_TRUE(result.pipeline.small_model_used);
  EXPECT_FALSE(result.pipeline.large_model_used);
  EXPECT_EQ(result.checks, result.original_checks);
  // The size is asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(result.checks.size(), 1u);
  EXPECT_EQ(result.checks[0].status, "passed");
  EXPECT_TRUE(result.checks_after_repair.empty());
  // The check's log was recorded first, the worker's reply second; the report lists both.
  EXPECT_EQ(result.artifacts, (std::vector<std::string>{"final_report", "worker_model_output_2", "cargo_check_log_1"}));
  // The artifact holds the worker's raw reply, not a re-encoded form of the parsed JSON.
  EXPECT_EQ(result.artifact_payloads.at("worker_model_output_2"), kConfidentTriage);
  EXPECT_TRUE(result.artifact_payloads.contains("cargo_check_log_1"));
  // Whole seconds: never more than the run took, however loaded the machine.
  ASSERT_TRUE(result.billing);
  // The seconds are compared with themselves, so this line really tests the other fields: one
  // audit run, no repair attempts and no large reviews. The seconds get their bound on the next
  // line.
  EXPECT_EQ(*result.billing, (models::RustAuditBillingMetadata{1, 0, 0, result.billing->sandbox_seconds}));
  EXPECT_LE(result.billing->sandbox_seconds,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
  ASSERT_TRUE(result.dependency_report);
  // Nothing was repaired, so the manifest hashes are the same at both ends of the run.
  EXPECT_EQ(result.dependency_report->file_hashes_before, result.dependency_report->file_hashes_after);
  EXPECT_TRUE(result.dependency_report->file_hashes_before.contains("Cargo.toml"));
  // The parentheses around the list keep the comma inside its braces from splitting the macro's
  // arguments.
  EXPECT_EQ(rig.stages(), (Stages{"preparing sandbox", "running Rust checks"}));
  EXPECT_EQ(rig.cargo_calls(), (std::vector<std::string>{"check --workspace"}));
  ASSERT_EQ(rig.models.calls().size(), 1u);
  EXPECT_EQ(rig.models.calls()[0].model, "worker-model");
  // The worker sees each check as its name, its status in brackets and the command line that ran.
  EXPECT_NE(rig.models.calls()[0].prompt.find("cargo_check [passed] cargo check --workspace"), std::string::npos);
  EXPECT_FALSE(rig.sandboxes_left());
}

// Each row runs a fresh job and states whether the reviewer is asked, why, and what that does to
// the verdict. The reviewer's risk replaces the one from the findings: kConfidentTriage alone
// gives "medium", but with kApproval the result says "low". An approval does not outweigh failing
// checks, which still end in "request_changes". The endpoint matters too: failing checks without
// repair or review end in "request_changes" on Audit and in "unable_to_repair" on AuditRepair.
TEST(AuditPipeline, ReviewDecisionByPolicyAndEscalation) {
  const struct {
    const char* name;
    RustAuditEndpointType endpoint;
    RustAuditModelPolicy policy;
    bool broken;
    bool repair;
    // A leading "!" scripts a failure instead of a reply, with the rest as its error text:
    // "!reviewer down" fails with "reviewer down".
    std::vector<std::string> replies;  // worker, then reviewer when asked
    // No value means that the job did not escalate. The policy that always asks for a review also
    // records a reason, "user_requested_large_review".
    std::optional<std::string> reason;
    // Drives four expectations at once: the review is present, the large model is marked as used,
    // one large review is billed, and the reviewer stage comes last.
    bool reviewed;
    const char* status;
    const char* summary;
    const char* risk;
  } cases[] = {
      {"large review always asks", RustAuditEndpointType::Audit, RustAuditModelPolicy::LargeReview, false, true,
       {kConfidentTriage, kApproval}, "user_requested_large_review", true, "pass", "Rust checks passed.", "low"},
      {"small only never asks", RustAuditEndpointType::Audit, RustAuditModelPolicy::SmallOnly, true, false,
       {"not json"}, std::nullopt, false, "request_changes", "Rust audit requests changes.", "low"},
      {"failing checks without repair escalate", RustAuditEndpointType::Audit, RustAuditModelPolicy::Auto, true, false,
       {kConfidentTriage, kApproval}, "verification_failed", true, "request_changes", "Rust audit requests changes.",
       "low"},
      {"a low-confidence reply escalates", RustAuditEndpointType::Audit, RustAuditModelPolicy::Auto, false, true,
       {"prose", R"({"approval":"approve","risk":"critical","required_changes":["add a test"]})"},
       "low_worker_confidence", true, "request_changes", "Rust audit requests changes.", "critical"},
      {"a failed reviewer blocks", RustAuditEndpointType::AuditRepair, RustAuditModelPolicy::LargeReview, false, true,
       {kConfidentTriage, "!reviewer down"}, "user_requested_large_review", true, "request_changes",
       "Rust audit requests changes.", "medium"},
      {"failing checks without repair on audit_repair", RustAuditEndpointType::AuditRepair,
       RustAuditModelPolicy::SmallOnly, true, false, {kConfidentTriage}, std::nullopt, false, "unable_to_repair",
       "Rust checks still fail after repair attempts.", "medium"},
  };
  for (const auto& c : cases) {
    // The rig is built inside the loop so that replies, stages and cargo calls of one row cannot
    // leak into the next.
    AuditRig rig;
    rig.request.endpoint = c.endpoint;
    rig.request.review.model_policy = c.policy;
    rig.request.repair.enabled = c.repair;
    rig.request.repo_archive_base64 = (c.broken ? testing::broken_crate() : testing::passing_crate()).base64();
    for (const auto& reply : c.replies) {
      if (reply.starts_with('!')) {
        rig.models.fail(reply.substr(1));
      } else {
        rig.models.reply(reply);
      }
    }
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.pipeline.escalation_reason, c.reason) << c.name;
    EXPECT_EQ(result.review.has_value(), c.reviewed) << c.name;
    EXPECT_EQ(result.pipeline.large_model_used, c.reviewed) << c.name;
    EXPECT_EQ(result.billing->large_reviews, c.reviewed ? 1u : 0u) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.summary, c.summary) << c.name;
    EXPECT_EQ(result.risk, c.risk) << c.name;
    // A leftover step would mean that a model call the row counts on, such as the reviewer's,
    // never took place.
    EXPECT_EQ(rig.models.unused_steps(), 0u) << c.name;
    if (c.reviewed) {
      // The review is the last stage, so nothing may be announced after it.
      EXPECT_EQ(rig.stages().back(), "asking Rust reviewer model") << c.name;
      EXPECT_EQ(rig.models.calls().back().model, "reviewer-model") << c.name;
    }
  }
}

// Model failures do not fail the job. A lost worker reply becomes an empty triage with confidence
// 0.5, and a lost review becomes one that requests changes.
TEST(AuditPipeline, FailedModelsHaveStandIns) {
  AuditRig rig;
  rig.request.repo_archive_base64 = testing::passing_crate().base64();
  rig.request.review.model_policy = RustAuditModelPolicy::LargeReview;
  // The worker takes the first failure and the reviewer the second. The first text speaks of a
  // shutdown, but it arrives as a model error and not through the stop signal, so the job still
  // completes.
  rig.models.fail("generation stopped: Shutdown").fail("reviewer model crashed");
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.confidence, 0.5f);
  EXPECT_TRUE(result.findings.empty());
  // A worker that failed leaves no model output artifact; just the report and the check log are
  // listed.
  EXPECT_EQ(result.artifacts, (std::vector<std::string>{"final_report", "cargo_check_log_1"}));
  ASSERT_TRUE(result.review);
  EXPECT_EQ(*result.review, (models::RustAuditReviewResult{"request_changes", "medium",
                                                           "reviewer model failed: reviewer model crashed",
                                                           {"Review the patch manually."}, {}, 0.0f}));
  EXPECT_EQ(result.status, "request_changes");
}

// Bad input is reported as a completed result with one finding, not as an error or a stop. The
// sandbox stage is announced first, since the input is examined there, and no cargo or model call
// follows.
TEST(AuditPipeline, UnusableInputsCompleteWithTheEarlyFailure) {
  const struct {
    const char* name;
    std::string archive;
    std::optional<std::string> diff;
    const char* category;
    // Just the start is compared, because what follows can be the detail of the decoder or of git.
    // In the second row the path a/../x.rs is reported as ../x.rs, without its diff prefix.
    const char* message_start;
  } cases[] = {
      {"not base64", "not base64!", std::nullopt, "invalid_archive",
       "repo archive could not be unpacked: repo archive was not valid base64: "},
      {"diff outside the tree", testing::passing_crate().base64(),
       "--- a/../x.rs\n+++ b/../x.rs\n@@ -1 +1 @@\n-a\n+b\n", "invalid_diff",
       "submitted diff could not be applied: repo archive contains unsafe path ../x.rs"},
      {"diff git refuses", testing::passing_crate().base64(),
       "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1 +1 @@\n-nothing like it\n+x\n",
       "invalid_diff", "submitted diff could not be applied: git apply"},
  };
  for (const auto& c : cases) {
    AuditRig rig;
    rig.request.repo_archive_base64 = c.archive;
    rig.request.diff = c.diff;
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.status, "invalid_request") << c.name;
    EXPECT_EQ(result.risk, "unknown") << c.name;
    ASSERT_EQ(result.findings.size(), 1u) << c.name;
    EXPECT_EQ(result.findings[0].category, c.category) << c.name;
    EXPECT_TRUE(result.summary.starts_with(c.message_start)) << c.name << ": " << result.summary;
    EXPECT_EQ(result.findings[0].message, result.summary) << c.name;
    EXPECT_FALSE(result.dependency_report) << c.name;
    EXPECT_EQ(result.artifacts, std::vector<std::string>{"final_report"}) << c.name;
    EXPECT_EQ(rig.stages(), Stages{"preparing sandbox"}) << c.name;
    EXPECT_TRUE(rig.cargo_calls().empty()) << c.name;
    EXPECT_TRUE(rig.models.calls().empty()) << c.name;
    EXPECT_FALSE(rig.sandboxes_left()) << c.name;
  }
}

// A cargo option that cargo would read as one of its own can never pass: the request ends
// before any check, repair or review, like any other unusable input.
TEST(AuditPipeline, ACargoOptionCargoWouldReadAsItsOwnEndsTheRequestEarly) {
  const struct {
    const char* option;
    // Lambdas without captures convert to plain function pointers, which lets a row carry its own
    // setter. The features row puts a usable value before the refused one, so one bad entry is
    // enough to end the request.
    void (*set)(models::RustAuditCargoOptions&);
  } cases[] = {
      {"package", [](models::RustAuditCargoOptions& cargo) { cargo.package = "--config=build.rustc-wrapper=sh"; }},
      {"features", [](models::RustAuditCargoOptions& cargo) { cargo.features = {"ok", "-Zunstable"}; }},
      {"test_filter", [](models::RustAuditCargoOptions& cargo) { cargo.test_filter = "--nocapture"; }},
  };
  for (const auto& c : cases) {
    AuditRig rig;
    rig.request.endpoint = RustAuditEndpointType::AuditRepair;
    // The broken crate on the repair endpoint would normally lead to failing checks and a repair,
    // so the empty lists below show that the refusal came first.
    rig.request.repo_archive_base64 = testing::broken_crate().base64();
    rig.request.checks = {"cargo_check", "cargo_test"};
    c.set(rig.request.cargo);
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.status, "invalid_request") << c.option;
    EXPECT_EQ(result.risk, "unknown") << c.option;
    ASSERT_EQ(result.findings.size(), 1u) << c.option;
    EXPECT_EQ(result.findings[0].category, "invalid_cargo_options") << c.option;
    // The message names the option by its request field, the same text as the row's label.
    EXPECT_EQ(result.summary,
              fmt::format("cargo options could not be used: Rust audit refused the cargo option {}: a value may not "
                          "begin with \"-\" or hold control characters, since cargo would read it as an option of "
                          "its own.",
                          c.option));
    EXPECT_EQ(result.findings[0].message, result.summary) << c.option;
    EXPECT_TRUE(result.checks.empty()) << c.option;
    EXPECT_TRUE(result.repair_attempts.empty()) << c.option;
    EXPECT_FALSE(result.review) << c.option;
    EXPECT_TRUE(rig.cargo_calls().empty()) << c.option;
    EXPECT_TRUE(rig.models.calls().empty()) << c.option;
    EXPECT_EQ(rig.stages(), Stages{"preparing sandbox"}) << c.option;
  }
}

TEST(AuditPipeline, SubmittedDiffIsAuditedAndReported) {
  AuditRig rig;
  rig.request.repo_archive_base64 = testing::broken_crate().base64();
  rig.request.diff =
      "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -3,2 +3,2 @@\n }\n-    BROKEN\n"
      "+// repaired\n"
      "diff --git a/Cargo.toml b/Cargo.toml\n--- a/Cargo.toml\n+++ b/Cargo.toml\n@@ -4 +4,2 @@\n"
      " edition = \"2021\"\n+itoa = \"1\"\n";
  rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
  rig.models.reply(kConfidentTriage);
  const RustAuditExecutionResult result = rig.complete();
  EXPECT_EQ(result.status, "pass");  // the diff repaired the crate before the checks ran
  ASSERT_TRUE(result.dependency_report);
  EXPECT_EQ(result.dependency_report->new_dependency_names, std::vector<std::string>{"itoa"});
  EXPECT_TRUE(result.dependency_report->requires_review);
  // The hashes agree although the diff changed Cargo.toml, so the two sets do not bracket the
  // submitted diff. The new dependency shows in the names above instead.
  EXPECT_EQ(result.dependency_report->file_hashes_before, result.dependency_report->file_hashes_after);
  EXPECT_NE(rig.models.calls()[0].prompt.find("+itoa = \"1\""), std::string::npos);

  AuditRig blank;
  blank.request.repo_archive_base64 = testing::passing_crate().base64();
  // A diff of nothing but whitespace counts as no diff, so the job passes instead of ending as
  // "invalid_diff".
  blank.request.diff = " \n\t\n";
  blank.request.options.report_dependency_diff = false;
  blank.models.reply(kConfidentTriage);
  const RustAuditExecutionResult plain = blank.complete();
  EXPECT_EQ(plain.status, "pass");
  EXPECT_FALSE(plain.dependency_report);
}

TEST(AuditPipeline, StopDuringTheOriginalChecksStopsTheRun) {
  AuditRig rig;
  auto archive = testing::passing_crate();
  archive.file("hang", "");  // the stand-in cargo waits until it is killed
  rig.request.repo_archive_base64 = archive.base64();
  // The second check is there to prove that it never starts once the first one has been stopped.
  rig.request.checks = {"cargo_check", "fmt"};
  // This must come before run(), which starts the watcher thread only if a stop is already
  // arranged. The watcher polls the call log and sends the signal once it holds one line, by which
  // time cargo hangs in the first check.
  rig.stop_after_cargo_calls(1, JobStopSignal::RuntimeDeadline);
  const RustAuditOutcome outcome = rig.run();
  const auto* stopped = std::get_if<RustAuditOutcome::Stopped>(&outcome.value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->signal, JobStopSignal::RuntimeDeadline);
  EXPECT_EQ(rig.cargo_calls(), (std::vector<std::string>{"check --workspace"}));
  EXPECT_TRUE(rig.models.calls().empty());
  EXPECT_EQ(rig.stages(), (Stages{"preparing sandbox", "running Rust checks"}));
  EXPECT_FALSE(rig.sandboxes_left());
}

}  // namespace
}  // namespace zarn::rust_audit
