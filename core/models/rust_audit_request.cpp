/*
 * Defines how a Rust audit job is read from and written to the wire, from the small option groups
 * up to the request that nests them. Most groups can be left out in whole or in part, and the gaps
 * are filled from the member initialisers in the header. Some of those initialisers call the
 * functions below, so the default texts live here and not in the tables. The closing macros bind
 * each table to the codec of its type.
 */
#include "core/models/rust_audit_request.hpp"

#include "core/models/field_rules.hpp"
#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

// These run as member initialisers whenever a request or its options are constructed, so a changed
// text affects both records built in code and payloads that leave the field out. The visibility
// belongs to the execution request, the other four to the request options. The members are plain
// strings, so no enumeration table limits which texts are read.
std::string rust_audit_default_repo_visibility() { return "private"; }
std::string rust_audit_default_network() { return "disabled"; }
std::string rust_audit_default_sandbox_profile() { return "best_effort"; }
std::string rust_audit_default_node_trust_policy() { return "any_capable"; }
std::string rust_audit_default_cargo_cache_policy() { return "isolated"; }

namespace {

using namespace field_rules;

// The node only reads these records; optional members are left out when written (wire-check).
constexpr auto kRustAuditEndpointType = wire::enumeration<RustAuditEndpointType>("RustAuditEndpointType", {
    {RustAuditEndpointType::Audit, "Audit", "audit"},
    {RustAuditEndpointType::AuditRepair, "AuditRepair", "audit_repair"},
    {RustAuditEndpointType::CiDiagnose, "CiDiagnose", "ci_diagnose"},
});

// Review options without a policy read as Auto, although it is listed last; the default comes from
// the member's initialiser and not from the row order.
constexpr auto kRustAuditModelPolicy = wire::enumeration<RustAuditModelPolicy>("RustAuditModelPolicy", {
    {RustAuditModelPolicy::SmallOnly, "SmallOnly", "small_only"},
    {RustAuditModelPolicy::LargeReview, "LargeReview", "large_review"},
    {RustAuditModelPolicy::Auto, "Auto", "auto"},
});

// The three fields are required together, because the fetched artifact is checked against both
// size and digest. The initial 0 of bytes does not stand in for a missing size.
constexpr auto kRustAuditArtifactRef = wire::record<RustAuditArtifactRef>(
    "RustAuditArtifactRef",
    field("artifact_id", &RustAuditArtifactRef::artifact_id),
    field("sha256", &RustAuditArtifactRef::sha256),
    field("bytes", &RustAuditArtifactRef::bytes));

// A minimum of 0 lets the group be empty, which leaves the three references none. A reference that
// is present still has to be complete. The repo_archive_base64 here is a reference to a stored
// artifact, while the request's field of the same name holds the archive text itself.
constexpr auto kRustAuditInputArtifacts = wire::record_with_min_length<RustAuditInputArtifacts>(
    "RustAuditInputArtifacts", 0,
    field("repo_archive_base64", &RustAuditInputArtifacts::repo_archive_base64, kOmit, kNone),
    field("original_diff", &RustAuditInputArtifacts::original_diff, kOmit, kNone),
    field("ci_log", &RustAuditInputArtifacts::ci_log, kOmit, kNone));

// An empty group means workspace true, no features and default features left on. Naming a package
// does not clear workspace: a group with just a package reads with both set, so code that uses the
// options has to decide between them. A missing timeout_seconds stays none and is distinct from 0.
constexpr auto kRustAuditCargoOptions = wire::record_with_min_length<RustAuditCargoOptions>(
    "RustAuditCargoOptions", 0,
    field("workspace", &RustAuditCargoOptions::workspace, kAlways, kDefault),
    field("package", &RustAuditCargoOptions::package, kOmit, kNone),
    field("features", &RustAuditCargoOptions::features, kAlways, kDefault),
    field("no_default_features", &RustAuditCargoOptions::no_default_features, kAlways, kDefault),
    field("test_filter", &RustAuditCargoOptions::test_filter, kOmit, kNone),
    field("timeout_seconds", &RustAuditCargoOptions::timeout_seconds, kOmit, kNone));

// Repair is on unless the payload turns it off, whereas both permissions are off unless granted. A
// missing max_attempts stays none; reading does not fill it from max_repair_attempts in the
// thresholds.
constexpr auto kRustAuditRepairOptions = wire::record_with_min_length<RustAuditRepairOptions>(
    "RustAuditRepairOptions", 0,
    field("enabled", &RustAuditRepairOptions::enabled, kAlways, kDefault),
    field("max_attempts", &RustAuditRepairOptions::max_attempts, kOmit, kNone),
    field("strategy", &RustAuditRepairOptions::strategy, kOmit, kNone),
    field("allow_public_api_changes", &RustAuditRepairOptions::allow_public_api_changes, kAlways, kDefault),
    field("allow_new_dependencies", &RustAuditRepairOptions::allow_new_dependencies, kAlways, kDefault));

// An empty focus list is written as such, while a missing max_findings is left out, so no limit
// and a limit of 0 remain different.
constexpr auto kRustAuditReviewOptions = wire::record_with_min_length<RustAuditReviewOptions>(
    "RustAuditReviewOptions", 0,
    field("model_policy", &RustAuditReviewOptions::model_policy, kAlways, kDefault),
    field("focus", &RustAuditReviewOptions::focus, kAlways, kDefault),
    field("max_findings", &RustAuditReviewOptions::max_findings, kOmit, kNone));

// report_dependency_diff is the one flag here that starts true. For example, options that set just
// cargo_locked to true still read with network "disabled", sandbox_profile "best_effort",
// node_trust_policy "any_capable", cargo_cache_policy "isolated" and report_dependency_diff true,
// with the remaining flags false.
constexpr auto kRustAuditRequestOptions = wire::record_with_min_length<RustAuditRequestOptions>(
    "RustAuditRequestOptions", 0,
    field("network", &RustAuditRequestOptions::network, kAlways, kDefault),
    field("sandbox_profile", &RustAuditRequestOptions::sandbox_profile, kAlways, kDefault),
    field("node_trust_policy", &RustAuditRequestOptions::node_trust_policy, kAlways, kDefault),
    field("cargo_cache_policy", &RustAuditRequestOptions::cargo_cache_policy, kAlways, kDefault),
    field("require_lockfile", &RustAuditRequestOptions::require_lockfile, kAlways, kDefault),
    field("cargo_locked", &RustAuditRequestOptions::cargo_locked, kAlways, kDefault),
    field("report_dependency_diff", &RustAuditRequestOptions::report_dependency_diff, kAlways, kDefault),
    field("return_logs", &RustAuditRequestOptions::return_logs, kAlways, kDefault),
    field("return_diff_context", &RustAuditRequestOptions::return_diff_context, kAlways, kDefault),
    field("propose_patch", &RustAuditRequestOptions::propose_patch, kAlways, kDefault));

// Defaults work at two levels and agree. A request without thresholds gets a fresh group with 300,
// 0.7 and 3; one that sends just max_repair_attempts as 5 gets 300, 0.7 and 5.
constexpr auto kRustAuditRouterThresholds = wire::record_with_min_length<RustAuditRouterThresholds>(
    "RustAuditRouterThresholds", 0,
    field("large_diff_line_threshold", &RustAuditRouterThresholds::large_diff_line_threshold, kAlways, kDefault),
    field("low_confidence_threshold", &RustAuditRouterThresholds::low_confidence_threshold, kAlways, kDefault),
    field("max_repair_attempts", &RustAuditRouterThresholds::max_repair_attempts, kAlways, kDefault));

// The array form may stop after `reviewer_model`, the last required field.
constexpr auto kRustAuditExecutionRequest = wire::record_with_min_length<RustAuditExecutionRequest>(
    "RustAuditExecutionRequest", 14,
    field("endpoint", &RustAuditExecutionRequest::endpoint),
    field("repo_archive_base64", &RustAuditExecutionRequest::repo_archive_base64, kAlways, kDefault),
    field("repo_visibility", &RustAuditExecutionRequest::repo_visibility, kAlways, kDefault),
    field("input_artifacts", &RustAuditExecutionRequest::input_artifacts, kAlways, kDefault),
    field("diff", &RustAuditExecutionRequest::diff, kOmit, kNone),
    field("checks", &RustAuditExecutionRequest::checks, kAlways, kDefault),
    field("cargo", &RustAuditExecutionRequest::cargo, kAlways, kDefault),
    field("repair", &RustAuditExecutionRequest::repair, kAlways, kDefault),
    field("review", &RustAuditExecutionRequest::review, kAlways, kDefault),
    field("options", &RustAuditExecutionRequest::options, kAlways, kDefault),
    field("failed_command", &RustAuditExecutionRequest::failed_command, kOmit, kNone),
    field("ci_log", &RustAuditExecutionRequest::ci_log, kOmit, kNone),
    field("worker_model", &RustAuditExecutionRequest::worker_model),
    field("reviewer_model", &RustAuditExecutionRequest::reviewer_model),
    field("thresholds", &RustAuditExecutionRequest::thresholds, kAlways, kDefault));

}  // namespace

// The execution request nests the other records, directly or through the input artifacts and
// review options, so a group added to it needs its own table and its own line here.
ZARN_WIRE_ENUM_IMPL(RustAuditEndpointType, kRustAuditEndpointType)
ZARN_WIRE_ENUM_IMPL(RustAuditModelPolicy, kRustAuditModelPolicy)
ZARN_WIRE_RECORD_IMPL(RustAuditArtifactRef, kRustAuditArtifactRef)
ZARN_WIRE_RECORD_IMPL(RustAuditInputArtifacts, kRustAuditInputArtifacts)
ZARN_WIRE_RECORD_IMPL(RustAuditCargoOptions, kRustAuditCargoOptions)
ZARN_WIRE_RECORD_IMPL(RustAuditRepairOptions, kRustAuditRepairOptions)
ZARN_WIRE_RECORD_IMPL(RustAuditReviewOptions, kRustAuditReviewOptions)
ZARN_WIRE_RECORD_IMPL(RustAuditRequestOptions, kRustAuditRequestOptions)
ZARN_WIRE_RECORD_IMPL(RustAuditRouterThresholds, kRustAuditRouterThresholds)
ZARN_WIRE_RECORD_IMPL(RustAuditExecutionRequest, kRustAuditExecutionRequest)

}  // namespace zarn::models
