/*
 * Maps the parts of an audit summary to wire keys through constexpr tables that pair a key text
 * with a member pointer, then binds each table to its struct. The key is a literal apart from the
 * member name, so renaming a member leaves the wire form alone, while editing the literal changes
 * it. Members of type std::optional carry `kOmit` and `kNone`; the others carry no rule, except
 * one map in the outermost record. That record nests the smaller ones directly, in lists or as
 * optionals, so a key changed in a small table changes the full result too.
 */
#include "core/models/rust_audit_result.hpp"

#include "core/models/field_rules.hpp"
#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

using namespace field_rules;

// The node writes these records and reads back only `RustAuditFinding`; the read rules of the
// others serve wire-check.
constexpr auto kRustAuditPipelineTrace = wire::record<RustAuditPipelineTrace>(
    "RustAuditPipelineTrace",
    field("small_model_used", &RustAuditPipelineTrace::small_model_used),
    field("large_model_used", &RustAuditPipelineTrace::large_model_used),
    field("repair_attempts", &RustAuditPipelineTrace::repair_attempts),
    field("repair_application", &RustAuditPipelineTrace::repair_application),
    field("escalation_reason", &RustAuditPipelineTrace::escalation_reason, kOmit, kNone),
    field("checks_verified_after_repair", &RustAuditPipelineTrace::checks_verified_after_repair));

// Three lists of the full result hold this record (`checks`, `original_checks` and
// `checks_after_repair`), so a key added here shows up in all three. Being optional, `exit_code`
// keeps a present 0 apart from having no code at all.
constexpr auto kRustAuditCommandResult = wire::record<RustAuditCommandResult>(
    "RustAuditCommandResult",
    field("name", &RustAuditCommandResult::name),
    field("command", &RustAuditCommandResult::command),
    field("status", &RustAuditCommandResult::status),
    field("exit_code", &RustAuditCommandResult::exit_code, kOmit, kNone),
    field("duration_ms", &RustAuditCommandResult::duration_ms),
    field("log_excerpt", &RustAuditCommandResult::log_excerpt),
    field("log_artifact_id", &RustAuditCommandResult::log_artifact_id, kOmit, kNone));

// `attempt` is a stored number, not one worked out from the position in the list, so the code that
// fills the list must set it.
constexpr auto kRustAuditRepairAttempt = wire::record<RustAuditRepairAttempt>(
    "RustAuditRepairAttempt",
    field("attempt", &RustAuditRepairAttempt::attempt),
    field("patch_applied", &RustAuditRepairAttempt::patch_applied),
    field("checks_passed", &RustAuditRepairAttempt::checks_passed),
    field("diagnosis", &RustAuditRepairAttempt::diagnosis),
    field("failure_mode", &RustAuditRepairAttempt::failure_mode, kOmit, kNone));

// Because model replies are read through this table, its keys are also a contract with the text
// the model produces: renaming one changes which replies can be read. `line` is unsigned and may
// be none, so "no line" needs no special number.
constexpr auto kRustAuditFinding = wire::record<RustAuditFinding>(
    "RustAuditFinding",
    field("severity", &RustAuditFinding::severity),
    field("category", &RustAuditFinding::category),
    field("file", &RustAuditFinding::file),
    field("line", &RustAuditFinding::line, kOmit, kNone),
    field("message", &RustAuditFinding::message),
    field("suggested_fix", &RustAuditFinding::suggested_fix, kOmit, kNone),
    field("source", &RustAuditFinding::source));

// No member here is optional, so no rules are given; a job without a review is expressed one level
// up, where `review` as a whole is none.
constexpr auto kRustAuditReviewResult = wire::record<RustAuditReviewResult>(
    "RustAuditReviewResult",
    field("approval", &RustAuditReviewResult::approval),
    field("risk", &RustAuditReviewResult::risk),
    field("summary", &RustAuditReviewResult::summary),
    field("required_changes", &RustAuditReviewResult::required_changes),
    field("suggested_tests", &RustAuditReviewResult::suggested_tests),
    field("confidence", &RustAuditReviewResult::confidence));

// Nothing here derives the flags from the two hash maps, so the code that fills the record must
// keep them in agreement. The maps iterate in path order, whatever the order of insertion.
constexpr auto kRustAuditDependencyReport = wire::record<RustAuditDependencyReport>(
    "RustAuditDependencyReport",
    field("changed", &RustAuditDependencyReport::changed),
    field("files", &RustAuditDependencyReport::files),
    field("new_dependency_names", &RustAuditDependencyReport::new_dependency_names),
    field("file_hashes_before", &RustAuditDependencyReport::file_hashes_before),
    field("file_hashes_after", &RustAuditDependencyReport::file_hashes_after),
    field("manifest_changed", &RustAuditDependencyReport::manifest_changed),
    field("lockfile_changed", &RustAuditDependencyReport::lockfile_changed),
    field("requires_review", &RustAuditDependencyReport::requires_review));

// The key `repair_attempts` occurs in three records with three types: a 32-bit count here, a
// 64-bit count in the pipeline trace and a list of attempt records in the full result.
constexpr auto kRustAuditBillingMetadata = wire::record<RustAuditBillingMetadata>(
    "RustAuditBillingMetadata",
    field("audit_runs", &RustAuditBillingMetadata::audit_runs),
    field("repair_attempts", &RustAuditBillingMetadata::repair_attempts),
    field("large_reviews", &RustAuditBillingMetadata::large_reviews),
    field("sandbox_seconds", &RustAuditBillingMetadata::sandbox_seconds));

// `artifact_payloads` is a map and not an optional, so emptiness stands for its missing state: an
// empty map leaves the key out, and an absent key reads back as an empty map, so the two sides
// still compare equal.
constexpr auto kRustAuditExecutionResult = wire::record<RustAuditExecutionResult>(
    "RustAuditExecutionResult",
    field("job_id", &RustAuditExecutionResult::job_id),
    field("status", &RustAuditExecutionResult::status),
    field("risk", &RustAuditExecutionResult::risk),
    field("summary", &RustAuditExecutionResult::summary),
    field("pipeline", &RustAuditExecutionResult::pipeline),
    field("checks", &RustAuditExecutionResult::checks),
    field("original_checks", &RustAuditExecutionResult::original_checks),
    field("repair_attempts", &RustAuditExecutionResult::repair_attempts),
    field("repair_patch", &RustAuditExecutionResult::repair_patch, kOmit, kNone),
    field("checks_after_repair", &RustAuditExecutionResult::checks_after_repair),
    field("findings", &RustAuditExecutionResult::findings),
    field("review", &RustAuditExecutionResult::review, kOmit, kNone),
    field("root_cause", &RustAuditExecutionResult::root_cause, kOmit, kNone),
    field("likely_files", &RustAuditExecutionResult::likely_files),
    field("suggested_patch", &RustAuditExecutionResult::suggested_patch, kOmit, kNone),
    field("confidence", &RustAuditExecutionResult::confidence, kOmit, kNone),
    field("next_steps", &RustAuditExecutionResult::next_steps),
    field("dependency_report", &RustAuditExecutionResult::dependency_report, kOmit, kNone),
    field("artifacts", &RustAuditExecutionResult::artifacts),
    field("artifact_payloads", &RustAuditExecutionResult::artifact_payloads, Written::OmitWhenEmpty,
          Read::DefaultWhenAbsent),
    field("billing", &RustAuditExecutionResult::billing, kOmit, kNone));

}  // namespace

// Each line ties a struct to its table above and is the counterpart of the `ZARN_WIRE_RECORD` line
// in the header, so a new record needs a table and both macros.
ZARN_WIRE_RECORD_IMPL(RustAuditPipelineTrace, kRustAuditPipelineTrace)
ZARN_WIRE_RECORD_IMPL(RustAuditCommandResult, kRustAuditCommandResult)
ZARN_WIRE_RECORD_IMPL(RustAuditRepairAttempt, kRustAuditRepairAttempt)
ZARN_WIRE_RECORD_IMPL(RustAuditFinding, kRustAuditFinding)
ZARN_WIRE_RECORD_IMPL(RustAuditReviewResult, kRustAuditReviewResult)
ZARN_WIRE_RECORD_IMPL(RustAuditDependencyReport, kRustAuditDependencyReport)
ZARN_WIRE_RECORD_IMPL(RustAuditBillingMetadata, kRustAuditBillingMetadata)
ZARN_WIRE_RECORD_IMPL(RustAuditExecutionResult, kRustAuditExecutionResult)

}  // namespace zarn::models
