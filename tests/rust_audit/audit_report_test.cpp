/*
 * Tests the functions that turn check results, findings and dependency reports into the final
 * audit report. They are called directly on small hand-made values, without a sandbox or a model.
 * The last two tests cover the result for input that could not be used, once as exact JSON and
 * once with an overlong message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/wire/codec.hpp"
#include "src/rust_audit/audit_report.hpp"

namespace zarn::rust_audit {
namespace {

using models::RustAuditCommandResult;
using models::RustAuditFinding;

// Sets the severity alone, the one field the risk tests vary.
RustAuditFinding finding_of(std::string severity) {
  RustAuditFinding finding;
  finding.severity = std::move(severity);
  return finding;
}

RustAuditCommandResult result_of(std::string status, std::optional<std::string> log = std::nullopt) {
  RustAuditCommandResult result;
  result.status = std::move(status);
  result.log_artifact_id = std::move(log);
  return result;
}

// An empty list does not count as passed, so a run without checks cannot look like a success. The
// status must be exactly "passed"; "Passed" is refused.
TEST(AuditReport, ChecksPassOnlyWhenAllOfSomePassed) {
  EXPECT_FALSE(checks_passed({}));
  EXPECT_TRUE(checks_passed({result_of("passed"), result_of("passed")}));
  EXPECT_FALSE(checks_passed({result_of("passed"), result_of("cancelled")}));
  EXPECT_FALSE(checks_passed({result_of("Passed")}));
}

// "critical" and "high" both give "high", wherever they stand in the list, and no findings give
// "low". Matching is case-sensitive: "High" is not recognised as high, yet it is still a finding,
// so it gives "medium".
TEST(AuditReport, RiskFromFindings) {
  const struct {
    std::vector<std::string> severities;
    const char* risk;
  } cases[] = {
      {{}, "low"},
      {{"critical", "low"}, "high"},
      {{"low", "high"}, "high"},
      {{"medium", "low"}, "medium"},
      {{"High"}, "medium"},
  };
  for (const auto& c : cases) {
    std::vector<RustAuditFinding> findings;
    for (const auto& severity : c.severities) findings.push_back(finding_of(severity));
    EXPECT_EQ(risk_from_findings(findings), c.risk) << ::testing::PrintToString(c.severities);
  }
}

// The status picks the sentence, and for "pass" the two flags refine it. With neither flag set,
// "pass" falls back to the general sentence, as "diagnosed" does. The attempt count appears in the
// "patch_ready" sentence.
TEST(AuditReport, SummarySentences) {
  const struct {
    const char* status;
    bool original_passed;
    bool verified;
    std::uint64_t attempts;
    const char* summary;
  } cases[] = {
      {"pass", true, true, 0, "Rust checks passed."},
      {"pass", false, true, 1, "Rust checks passed after repair."},
      {"pass", false, false, 0, "Rust audit completed."},
      {"patch_ready", false, true, 2, "Original Rust checks failed. Repair patch passed after 2 attempt(s)."},
      {"request_changes", true, true, 0, "Rust audit requests changes."},
      {"unable_to_repair", false, false, 3, "Rust checks still fail after repair attempts."},
      {"diagnosed", false, false, 1, "Rust audit completed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rust_audit_summary(c.status, c.original_passed, c.verified, c.attempts), c.summary) << c.status;
  }
}

// Lists are joined sorted and without duplicates: "serde" merged with "anyhow" and "serde" gives
// "anyhow", "serde". For a file both reports hash, the incoming hash wins, so "aa" becomes "bb".
TEST(AuditReport, MergesDependencyReports) {
  models::RustAuditDependencyReport target;
  target.files = {"Cargo.toml"};
  target.new_dependency_names = {"serde"};
  target.file_hashes_before = {{"Cargo.toml", "aa"}};
  models::RustAuditDependencyReport other;
  other.changed = true;
  other.manifest_changed = true;
  other.requires_review = true;
  other.files = {"crates/x/Cargo.toml", "Cargo.toml"};
  other.new_dependency_names = {"anyhow", "serde"};
  other.file_hashes_before = {{"Cargo.toml", "bb"}};
  other.file_hashes_after = {{"Cargo.lock", "cc"}};

  merge_dependency_report(target, other);
  EXPECT_TRUE(target.changed);
  // Of the three flags set in the incoming report, just changed is carried over; the target keeps
  // its own values for the other two.
  EXPECT_FALSE(target.manifest_changed);
  EXPECT_FALSE(target.requires_review);
  EXPECT_EQ(target.files, (std::vector<std::string>{"Cargo.toml", "crates/x/Cargo.toml"}));
  EXPECT_EQ(target.new_dependency_names, (std::vector<std::string>{"anyhow", "serde"}));
  EXPECT_EQ(target.file_hashes_before.at("Cargo.toml"), "bb");
  EXPECT_EQ(target.file_hashes_after.at("Cargo.lock"), "cc");
}

TEST(AuditReport, AddsEachCheckLogOnce) {
  std::vector<std::string> artifacts{"final_report", "cargo_check_log_1"};
  // The first log is already listed, the second result has no log, and the last two share one, so
  // a single name is appended.
  add_rust_check_artifacts(artifacts, {result_of("failed", "cargo_check_log_1"), result_of("failed"),
                                       result_of("passed", "fmt_log_2"), result_of("passed", "fmt_log_2")});
  EXPECT_EQ(artifacts, (std::vector<std::string>{"final_report", "cargo_check_log_1", "fmt_log_2"}));
}

TEST(EarlyFailureResult, StatesTheProblemAsOneFinding) {
  const Uuid job = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // A fixed id keeps the JSON below constant. The last argument, 7, returns as sandbox_seconds.
  const auto result = rust_audit_early_failure_result(job, "invalid_request", "unknown", "invalid_diff",
                                                      "submitted diff could not be applied: no", 7);
  // Comparing the whole text also pins the key order and shows that unset fields such as review
  // and dependency_report are left out, not written as null. An early failure is still billed as
  // one audit run.
  EXPECT_EQ(wire::to_json(result),
            R"({"job_id":"0f8fad5b-d9cb-469f-a165-70867728950e","status":"invalid_request","risk":"unknown",)"
            R"("summary":"submitted diff could not be applied: no","pipeline":{"small_model_used":false,)"
            R"("large_model_used":false,"repair_attempts":0,"repair_application":"cumulative",)"
            R"("checks_verified_after_repair":false},"checks":[],"original_checks":[],"repair_attempts":[],)"
            R"("checks_after_repair":[],"findings":[{"severity":"high","category":"invalid_diff","file":"",)"
            R"("message":"submitted diff could not be applied: no","suggested_fix":"Regenerate the repository )"
            R"(archive or unified diff and resubmit the job.","source":"deterministic_sandbox"}],)"
            R"("likely_files":[],"next_steps":[],"artifacts":["final_report"],"billing":{"audit_runs":1,)"
            R"("repair_attempts":0,"large_reviews":0,"sandbox_seconds":7}})");
}

TEST(EarlyFailureResult, CutsALongMessageOnACharacterBoundary) {
  std::string message(4095, 'x');
  // Each added character takes two bytes, so the message has 4095 + 600 = 4695 bytes. A cut after
  // 4096 bytes would split the first of them, so it has to go entirely and 4095 bytes remain.
  for (int i = 0; i < 300; ++i) message += "\xC3\xA9";  // 5000 bytes and more
  const auto result =
      rust_audit_early_failure_result(Uuid::random_v4(), "invalid_request", "unknown", "invalid_archive", message, 0);
  EXPECT_EQ(result.summary, std::string(4095, 'x'));
  EXPECT_TRUE(json::utf8::is_valid(result.summary));
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].message, result.summary);
}

}  // namespace
}  // namespace zarn::rust_audit
