/*
 * Runs CI-diagnosis jobs from request to finished result, with scripted model replies. Each test
 * starts from the same crate and failed log, queues replies in the order in which the worker and
 * then the reviewer are asked, and calls complete(). The queue has to match the calls the job
 * makes, which depend on the worker's confidence and the model policy. The results show where the
 * root cause comes from, when a suggested patch is kept and how failing models are absorbed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rust_audit/audit_rig.hpp"

namespace zarn::rust_audit {
namespace {

using models::RustAuditExecutionResult;
using models::RustAuditModelPolicy;
using testing::AuditRig;
using testing::kApproval;
using testing::worker_reply;
using Stages = std::vector<std::string>;

// The FAILED line yields the root-cause sentence, and the panic position is what adds
// src/parser.rs to the likely files.
constexpr const char* kFailedLog =
    "running 2 tests\ntest parser::tests::empty_input ... FAILED\n\nfailures:\n"
    "thread 'parser::tests::empty_input' panicked at src/parser.rs:10:5:\n";
// Names a different file from the log, so the likely files show that both sources are read.
constexpr const char* kSubmittedDiff = "--- a/src/main.rs\n+++ b/src/main.rs\n@@ -1 +1 @@\n-a\n+b\n";
constexpr const char* kSuggestedPatch =
    "diff --git a/src/parser.rs b/src/parser.rs\n--- a/src/parser.rs\n+++ b/src/parser.rs\n@@ -1 +1 @@\n-x\n+y\n";

// A CI-diagnosis job for the broken crate and its failed test run.
void make_ci_job(AuditRig& rig) {
  rig.request.endpoint = models::RustAuditEndpointType::CiDiagnose;
  // src/main.rs holds the one line that kSubmittedDiff removes, so the diff fits the archive.
  rig.request.repo_archive_base64 = testing::broken_crate().file("src/main.rs", "a\n").base64();
  rig.request.ci_log = kFailedLog;
  rig.request.failed_command = "cargo test";
}

TEST(CiDiagnosis, ExplainsTheLogWithoutRunningChecks) {
  AuditRig rig;
    make_ci_job(rig);
  rig.request.diff = kSubmittedDiff;
  rig.models.reply("The parser rejects empty input.\nMore prose.");
  rig.models.reply(kApproval);  // a plain-text reply has confidence 0.4: the reviewer is asked
  const RustAuditExecutionResult result = rig.complete();

  EXPECT_EQ(result.status, "diagnosed");
  // The worker's prose is not used as the diagnosis; the sentence is built from the failed test in
  // the log.
  EXPECT_EQ(result.root_cause, "Test parser::tests::empty_input failed.");
  EXPECT_EQ(result.summary, *result.root_cause);
  // Files from the diff come before those from the log.
  EXPECT_EQ(result.likely_files, (std::vector<std::string>{"src/main.rs", "src/parser.rs"}));
  EXPECT_EQ(result.next_steps,
            std::vector<std::string>{"Run the failed command locally after applying any suggested patch."});
  EXPECT_TRUE(result.checks.empty());
  EXPECT_TRUE(result.original_checks.empty());
  EXPECT_TRUE(result.checks_after_repair.empty());
  // The submitted log already holds the failure, so cargo is not started at all.
  EXPECT_TRUE(rig.cargo_calls().empty());
  EXPECT_EQ(result.pipeline.escalation_reason, "low_worker_confidence");
  EXPECT_EQ(result.risk, "low");
  EXPECT_EQ(result.confidence, 0.4f);
  EXPECT_EQ(result.pipeline.repair_attempts, 0u);
  EXPECT_FALSE(result.pipeline.checks_verified_after_repair);
  // Two model calls were made, but the reviewer's reply leaves no artifact of its own.
  EXPECT_EQ(result.artifacts, (std::vector<std::string>{"final_report", "worker_model_output_1"}));
  ASSERT_TRUE(result.dependency_report);
  EXPECT_FALSE(result.dependency_report->file_hashes_before.empty());
  // Nothing is repaired, so there is no later state of the dependency files to hash.
  EXPECT_TRUE(result.dependency_report->file_hashes_after.empty());
  EXPECT_EQ(rig.stages(), (Stages{"preparing sandbox", "diagnosing CI failure", "asking Rust reviewer model"}));
  ASSERT_EQ(rig.models.calls().size(), 2u);
  EXPECT_NE(rig.models.calls()[0].prompt.find("endpoint: CiDiagnose\n"), std::string::npos);
  EXPECT_NE(rig.models.calls()[0].prompt.find("failed_command: cargo test\nci_log:\n" + std::string(kFailedLog)),
            std::string::npos);
  // The heading stays in the prompt with nothing below it, since no checks ran.
  EXPECT_TRUE(rig.models.calls()[0].prompt.ends_with("check results:\n"));
  EXPECT_FALSE(rig.sandboxes_left());
}

TEST(CiDiagnosis, RootCauseFromTheWorkerOrTheLog) {
  // With a confidence of 0.9 the reviewer is not asked, so one queued reply is enough. A missing
  // log and an empty one differ: the first gives "CI failure", the second goes through the log
  // reader and gives its "No diagnosis available.".
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::string> log;
    const char* root_cause;
  } cases[] = {
      {"a JSON diagnosis wins", worker_reply("Empty input is not handled.", std::nullopt, 0.9f), kFailedLog,
       "Empty input is not handled."},
      {"a blank JSON diagnosis falls back to the log", worker_reply("  ", std::nullopt, 0.9f), kFailedLog,
       "Test parser::tests::empty_input failed."},
      {"no log at all", worker_reply("", std::nullopt, 0.9f), std::nullopt, "CI failure"},
      {"an empty log", worker_reply("", std::nullopt, 0.9f), "", "No diagnosis available."},
  };
  for (const auto& c : cases) {
    AuditRig rig;
    make_ci_job(rig);
    // Has to come after make_ci_job, which sets the log to kFailedLog.
    rig.request.ci_log = c.log;
    rig.models.reply(c.reply);
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.root_cause, c.root_cause) << c.name;
    EXPECT_FALSE(result.review) << c.name;
  }
}

TEST(CiDiagnosis, SuggestedPatchOnlyWhenAskedForAndAllowed) {
  // Adds a line to Cargo.toml, which is refused while new dependencies are not allowed.
  const std::string dependency_patch = "--- a/Cargo.toml\n+++ b/Cargo.toml\n@@ -1 +1,2 @@\n x\n+serde = \"1\"\n";
  const struct {
    const char* name;
    bool propose;
    std::optional<std::string> patch;
    std::optional<std::string> suggested;
    std::vector<std::string> failure_modes;
  } cases[] = {
      {"not asked for", false, kSuggestedPatch, std::nullopt, {}},
      {"asked for and valid", true, kSuggestedPatch, kSuggestedPatch, {}},
      {"asked for without one", true, std::nullopt, std::nullopt, {}},
      {"asked for but touching dependencies", true, dependency_patch, std::nullopt, {"suggested_patch_invalid"}},
  };
  for (const auto& c : cases) {
    AuditRig rig;
    make_ci_job(rig);
    rig.request.options.propose_patch = c.propose;
    // Keeps the reviewer out, so the worker's reply is the one step to queue.
    rig.request.review.model_policy = RustAuditModelPolicy::SmallOnly;
    rig.models.reply(worker_reply("cause", c.patch, 0.9f));
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.suggested_patch, c.suggested) << c.name;
    // Asking for a patch counts as an attempt even when the worker gives none. The repair_attempts
    // list is separate and records the refused patch: a valid one gives a count of 1 and an empty
    // list.
    const std::uint64_t attempts = c.propose ? 1 : 0;
    EXPECT_EQ(result.pipeline.repair_attempts, attempts) << c.name;
    EXPECT_EQ(result.billing->repair_attempts, attempts) << c.name;
    std::vector<std::string> modes;
    for (const auto& attempt : result.repair_attempts) modes.push_back(attempt.failure_mode.value_or("none"));
    EXPECT_EQ(modes, c.failure_modes) << c.name;
    if (!result.repair_attempts.empty()) {
      EXPECT_EQ(result.repair_attempts[0].diagnosis,
                "worker model proposed an invalid suggested patch: repair patch modifies Cargo dependency files but "
                "allow_new_dependencies=false");
    }
    EXPECT_EQ(std::count(result.artifacts.begin(), result.artifacts.end(), "suggested_patch"), c.suggested ? 1 : 0)
        << c.name;
    // An accepted patch stays a suggestion and is not reported as a repair.
    EXPECT_FALSE(result.repair_patch) << c.name;
  }
}

TEST(CiDiagnosis, ReviewerByPolicyAndFailures) {
  // Policy outranks confidence both ways: LargeReview asks the reviewer after a confident worker,
  // and SmallOnly does not ask even after a failed one.
  const struct {
    const char* name;
    RustAuditModelPolicy policy;
    bool worker_fails;
    bool reviewer_fails;
    std::optional<std::string> reason;
    bool reviewed;
  } cases[] = {
      {"large review always", RustAuditModelPolicy::LargeReview, false, false, "user_requested_large_review", true},
      {"small only never", RustAuditModelPolicy::SmallOnly, true, false, std::nullopt, false},
      {"a failed worker escalates", RustAuditModelPolicy::Auto, true, true, "low_worker_confidence", true},
      {"a confident worker does not", RustAuditModelPolicy::Auto, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    AuditRig rig;
    make_ci_job(rig);
    rig.request.review.model_policy = c.policy;
    if (c.worker_fails) {
      rig.models.fail("worker down");
    } else {
      rig.models.reply(worker_reply("cause", std::nullopt, 0.9f));
    }
    // Queued after the worker's step because the worker is asked first.
    if (c.reviewed) {
      if (c.reviewer_fails) {
        rig.models.fail("reviewer down");
      } else {
        rig.models.reply(kApproval);
      }
    }
    const RustAuditExecutionResult result = rig.complete();
    EXPECT_EQ(result.pipeline.escalation_reason, c.reason) << c.name;
    EXPECT_EQ(result.review.has_value(), c.reviewed) << c.name;
    // The review is billed even when the reviewer fails, as in the third case.
    EXPECT_EQ(result.billing->large_reviews, c.reviewed ? 1u : 0u) << c.name;
    // A step left over would mean that an expected model call was not made.
    EXPECT_EQ(rig.models.unused_steps(), 0u) << c.name;
    if (c.worker_fails) {
      // A failed worker counts as confidence 0, which is below the bar for escalation. The root
      // cause then rests on the log, and there is no worker output to store.
      EXPECT_EQ(result.confidence, 0.0f) << c.name;
      EXPECT_EQ(result.root_cause, "Test parser::tests::empty_input failed.") << c.name;
      EXPECT_EQ(result.artifacts, std::vector<std::string>{"final_report"}) << c.name;
    }
    if (c.reviewer_fails) {
      // A failed reviewer becomes a request for changes with the error in its summary, and its
      // medium risk carries over to the result.
      EXPECT_EQ(*result.review, (models::RustAuditReviewResult{"request_changes", "medium",
                                                               "reviewer model failed: reviewer down",
                                                               {"Review the CI diagnosis manually."}, {}, 0.0f}));
      EXPECT_EQ(result.risk, "medium");
    }
    // Holds even in the case where both models fail.
    EXPECT_EQ(result.status, "diagnosed") << c.name;
  }
}

}  // namespace
}  // namespace zarn::rust_audit
