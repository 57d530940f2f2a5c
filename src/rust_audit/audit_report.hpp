#pragma once
// How an audit sums itself up: whether checks passed, the risk when no reviewer gave one, the
// one summary sentence, the merges of dependency reports and check-log artifact names, and the
// whole result of a request the audit could not work on (an archive that does not unpack, a
// diff that does not apply), which completes the job rather than failing it. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/rust_audit_result.hpp"
#include "core/types/uuid.hpp"

namespace zarn::rust_audit {

// True when there is at least one result and every status is exactly "passed".
bool checks_passed(const std::vector<models::RustAuditCommandResult>& checks);

// "low" without findings, "high" when a severity is exactly "high" or "critical", else "medium".
std::string risk_from_findings(const std::vector<models::RustAuditFinding>& findings);

// The summary sentence of a finished audit's status.
std::string rust_audit_summary(std::string_view status, bool original_passed, bool checks_verified,
                               std::uint64_t attempt_count);
// The summary of an unable_to_repair whose checks passed after the repairs, but whose combined
// repair patch the policy refused: `refusal` says why.
std::string refused_repair_summary(std::string_view refusal);

// `other` merged into `target`: `changed` when either is, hashes of `other` replace those of
// the same path, files and dependency names united and sorted by byte order; the three other
// flags of `target` stay.
void merge_dependency_report(models::RustAuditDependencyReport& target, const models::RustAuditDependencyReport& other);

// Appends each result's log artifact id that `artifacts` does not hold yet, in order.
void add_rust_check_artifacts(std::vector<std::string>& artifacts,
                              const std::vector<models::RustAuditCommandResult>& checks);

// The result of a request the audit could not work on: `message` (cut to 4096 bytes) as the
// summary and as the one high-severity finding of `category`, nothing else found or run.
models::RustAuditExecutionResult rust_audit_early_failure_result(const Uuid& job_id, std::string status,
                                                                 std::string risk, std::string category,
                                                                 std::string_view message,
                                                                 std::uint64_t elapsed_seconds);

// The name every audit's artifact list starts with.
inline constexpr std::string_view kFinalReportArtifact = "final_report";

}  // namespace zarn::rust_audit
