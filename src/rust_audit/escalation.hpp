#pragma once
// Whether the larger reviewer model must look at an audit's change, and why. The reviewer sees
// the submitted diff together with the repair (or suggested) patch, and the reasons are tested in
// a fixed order, the first that applies winning: large diffs, dependency changes, then risky
// subject matter found by keyword, then doubts about the worker's own result. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"

namespace zarn::rust_audit {

// A copy of `request` whose `diff` is its own diff and `patch`, each trimmed and taken only when
// not blank, joined by one empty line; none when neither is there.
models::RustAuditExecutionRequest rust_audit_request_with_review_diff(const models::RustAuditExecutionRequest& request,
                                                                      const std::optional<std::string>& patch);

// The first reason that applies, in this order: "user_requested_large_review" (policy
// large_review; with small_only nothing applies), "large_diff" (more "+"/"-" lines than the
// threshold, headers included), "dependency_supply_chain_risk", "unsafe_rust_risk",
// "async_concurrency_risk", "security_sensitive_risk", "protocol_risk", "serialization_risk",
// "public_api_risk" (keywords anywhere in the diff, ASCII case ignored), "low_worker_confidence"
// (below the threshold), "multi_attempt_repair" (two attempts or more), "verification_failed"
// (a check that did not pass); none otherwise. The diff is `review_request`'s.
std::optional<std::string> rust_audit_escalation_reason(const models::RustAuditExecutionRequest& review_request,
                                                        const std::vector<models::RustAuditCommandResult>& checks,
                                                        std::uint64_t attempt_count,
                                                        std::optional<float> worker_confidence);

// The number of diff lines that begin with "+" or "-" ("+++" and "---" headers included).
std::uint64_t changed_diff_line_count(std::string_view diff);

}  // namespace zarn::rust_audit
