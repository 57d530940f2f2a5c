#pragma once
// The payload of a Rust audit job: the operation, where the repository and its companion inputs
// come from, how cargo runs the checks, how far repairs may go, when the reviewer model is asked,
// the sandbox options and the escalation thresholds. Every absent option takes the default that
// its member initialiser gives.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::models {

// Printed as the variant name in job summaries and model prompts.
enum class RustAuditEndpointType { Audit, AuditRepair, CiDiagnose };
ZARN_WIRE_ENUM(RustAuditEndpointType);

enum class RustAuditModelPolicy { SmallOnly, LargeReview, Auto };
ZARN_WIRE_ENUM(RustAuditModelPolicy);

std::string rust_audit_default_repo_visibility();
std::string rust_audit_default_network();
std::string rust_audit_default_sandbox_profile();
std::string rust_audit_default_node_trust_policy();
std::string rust_audit_default_cargo_cache_policy();

// An artifact held by the control plane; the fetched bytes must match the size and digest.
struct RustAuditArtifactRef {
  std::string artifact_id;
  std::string sha256;  // lower-case hex
  std::uint64_t bytes = 0;
  bool operator==(const RustAuditArtifactRef&) const = default;
};
ZARN_WIRE_RECORD(RustAuditArtifactRef);

struct RustAuditInputArtifacts {
  std::optional<RustAuditArtifactRef> repo_archive_base64;
  std::optional<RustAuditArtifactRef> original_diff;
  std::optional<RustAuditArtifactRef> ci_log;
  bool operator==(const RustAuditInputArtifacts&) const = default;
};
ZARN_WIRE_RECORD(RustAuditInputArtifacts);

struct RustAuditCargoOptions {
  bool workspace = true;
  std::optional<std::string> package;
  std::vector<std::string> features;
  bool no_default_features = false;
  std::optional<std::string> test_filter;
  std::optional<std::uint64_t> timeout_seconds;
  bool operator==(const RustAuditCargoOptions&) const = default;
};
ZARN_WIRE_RECORD(RustAuditCargoOptions);

struct RustAuditRepairOptions {
  bool enabled = true;
  std::optional<std::uint64_t> max_attempts;
  std::optional<std::string> strategy;
  bool allow_public_api_changes = false;
  bool allow_new_dependencies = false;
  bool operator==(const RustAuditRepairOptions&) const = default;
};
ZARN_WIRE_RECORD(RustAuditRepairOptions);

struct RustAuditReviewOptions {
  RustAuditModelPolicy model_policy = RustAuditModelPolicy::Auto;
  std::vector<std::string> focus;
  std::optional<std::uint64_t> max_findings;
  bool operator==(const RustAuditReviewOptions&) const = default;
};
ZARN_WIRE_RECORD(RustAuditReviewOptions);

struct RustAuditRequestOptions {
  std::string network = rust_audit_default_network();
  std::string sandbox_profile = rust_audit_default_sandbox_profile();
  std::string node_trust_policy = rust_audit_default_node_trust_policy();
  std::string cargo_cache_policy = rust_audit_default_cargo_cache_policy();
  bool require_lockfile = false;
  bool cargo_locked = false;
  bool report_dependency_diff = true;
  bool return_logs = false;
  bool return_diff_context = false;
  bool propose_patch = false;
  bool operator==(const RustAuditRequestOptions&) const = default;
};
ZARN_WIRE_RECORD(RustAuditRequestOptions);

struct RustAuditRouterThresholds {
  std::uint64_t large_diff_line_threshold = 300;
  float low_confidence_threshold = 0.7f;
  std::uint64_t max_repair_attempts = 3;
  bool operator==(const RustAuditRouterThresholds&) const = default;
};
ZARN_WIRE_RECORD(RustAuditRouterThresholds);

struct RustAuditExecutionRequest {
  RustAuditEndpointType endpoint = RustAuditEndpointType::Audit;
  std::string repo_archive_base64;  // empty when the archive comes as an input artifact
  std::string repo_visibility = rust_audit_default_repo_visibility();
  RustAuditInputArtifacts input_artifacts;
  std::optional<std::string> diff;
  std::vector<std::string> checks;
  RustAuditCargoOptions cargo;
  RustAuditRepairOptions repair;
  RustAuditReviewOptions review;
  RustAuditRequestOptions options;
  std::optional<std::string> failed_command;
  std::optional<std::string> ci_log;
  std::string worker_model;
  std::string reviewer_model;
  RustAuditRouterThresholds thresholds;
  bool operator==(const RustAuditExecutionRequest&) const = default;
};
ZARN_WIRE_RECORD(RustAuditExecutionRequest);

}  // namespace zarn::models
