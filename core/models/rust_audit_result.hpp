#pragma once
// The summary of a finished Rust audit job: outcome and risk, pipeline trace, check results before
// and after repair, repair attempts, findings, the reviewer's verdict, dependency changes,
// artifacts and billing figures. Written compactly inside the job result and pretty as the
// audit report; `RustAuditFinding` is also read from the worker model's replies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::models {

struct RustAuditPipelineTrace {
  bool small_model_used = false;
  bool large_model_used = false;
  std::uint64_t repair_attempts = 0;
  std::string repair_application;
  std::optional<std::string> escalation_reason;
  bool checks_verified_after_repair = false;
  bool operator==(const RustAuditPipelineTrace&) const = default;
};
ZARN_WIRE_RECORD(RustAuditPipelineTrace);

struct RustAuditCommandResult {
  std::string name;
  std::string command;
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  std::string log_excerpt;
  std::optional<std::string> log_artifact_id;
  bool operator==(const RustAuditCommandResult&) const = default;
};
ZARN_WIRE_RECORD(RustAuditCommandResult);

struct RustAuditRepairAttempt {
  std::uint64_t attempt = 0;
  bool patch_applied = false;
  bool checks_passed = false;
  std::string diagnosis;
  std::optional<std::string> failure_mode;
  bool operator==(const RustAuditRepairAttempt&) const = default;
};
ZARN_WIRE_RECORD(RustAuditRepairAttempt);

struct RustAuditFinding {
  std::string severity;
  std::string category;
  std::string file;
  std::optional<std::uint32_t> line;
  std::string message;
  std::optional<std::string> suggested_fix;
  std::string source;
  bool operator==(const RustAuditFinding&) const = default;
};
ZARN_WIRE_RECORD(RustAuditFinding);

struct RustAuditReviewResult {
  std::string approval;  // "approve" or "request_changes"
  std::string risk;
  std::string summary;
  std::vector<std::string> required_changes;
  std::vector<std::string> suggested_tests;
  float confidence = 0;  // written as null when not finite
  bool operator==(const RustAuditReviewResult&) const = default;
};
ZARN_WIRE_RECORD(RustAuditReviewResult);

struct RustAuditDependencyReport {
  bool changed = false;
  std::vector<std::string> files;
  std::vector<std::string> new_dependency_names;
  // Relative path of each tracked dependency file to the lower-case hex SHA-256 of its content.
  std::map<std::string, std::string> file_hashes_before;
  std::map<std::string, std::string> file_hashes_after;
  bool manifest_changed = false;
  bool lockfile_changed = false;
  bool requires_review = false;
  bool operator==(const RustAuditDependencyReport&) const = default;
};
ZARN_WIRE_RECORD(RustAuditDependencyReport);

struct RustAuditBillingMetadata {
  std::uint32_t audit_runs = 0;
  std::uint32_t repair_attempts = 0;
  std::uint32_t large_reviews = 0;
  std::uint64_t sandbox_seconds = 0;
  bool operator==(const RustAuditBillingMetadata&) const = default;
};
ZARN_WIRE_RECORD(RustAuditBillingMetadata);

struct RustAuditExecutionResult {
  std::string job_id;
  std::string status;
  std::string risk;
  std::string summary;
  RustAuditPipelineTrace pipeline;
  std::vector<RustAuditCommandResult> checks;
  std::vector<RustAuditCommandResult> original_checks;
  std::vector<RustAuditRepairAttempt> repair_attempts;
  std::optional<std::string> repair_patch;
  std::vector<RustAuditCommandResult> checks_after_repair;
  std::vector<RustAuditFinding> findings;
  std::optional<RustAuditReviewResult> review;
  std::optional<std::string> root_cause;
  std::vector<std::string> likely_files;
  std::optional<std::string> suggested_patch;
  std::optional<float> confidence;  // a present value that is not finite is written as null
  std::vector<std::string> next_steps;
  std::optional<RustAuditDependencyReport> dependency_report;
  std::vector<std::string> artifacts;  // artifact ids: name, "_" and a sequence number
  std::map<std::string, std::string> artifact_payloads;  // artifact id to content; left out when empty
  std::optional<RustAuditBillingMetadata> billing;
  bool operator==(const RustAuditExecutionResult&) const = default;
};
ZARN_WIRE_RECORD(RustAuditExecutionResult);

}  // namespace zarn::models
