#pragma once
// The JSON replies asked of the audit models: the worker's triage of a failure and the
// reviewer's verdict. Lenient about what is left out (every member has a default), strict about
// what is present; checking and bounding the values is the audit runner's job.

#include <optional>
#include <string>
#include <vector>

#include "core/models/rust_audit_result.hpp"
#include "core/wire/codec.hpp"

namespace zarn::rust_audit {

struct RustWorkerTriageJson {
  std::string diagnosis;
  std::optional<std::string> patch;  // a unified diff
  std::optional<float> confidence;   // asked for as 0 to 1, not clamped here
  std::vector<models::RustAuditFinding> findings;
  bool operator==(const RustWorkerTriageJson&) const = default;
};
ZARN_WIRE_RECORD(RustWorkerTriageJson);

struct RustReviewerJson {
  std::string approval;  // asked for as "approve" or "request_changes", not normalised here
  std::string risk;      // asked for as "low", "medium", "high" or "critical"
  std::string summary;
  std::vector<std::string> required_changes;
  std::vector<std::string> suggested_tests;
  std::optional<float> confidence;
  bool operator==(const RustReviewerJson&) const = default;
};
ZARN_WIRE_RECORD(RustReviewerJson);

}  // namespace zarn::rust_audit
