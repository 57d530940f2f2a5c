#pragma once
// What the node knows about its own health: detected issues, a short log of events and the
// snapshot of both that travels in heartbeats, start-up failure reports and the status file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/models/diagnostic_codes.hpp"
#include "core/models/operator_actions.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

struct NodeDiagnosticIssue {
  NodeDiagnosticCode code = NodeDiagnosticCode::Other;
  NodeDiagnosticSeverity severity = NodeDiagnosticSeverity::Error;
  NodeDiagnosticState state = NodeDiagnosticState::Active;
  std::string title;
  std::string operator_message;
  std::optional<std::string> technical_detail;
  std::map<std::string, std::string> evidence;  // written in ascending key order
  std::optional<std::string> target;            // tells apart issues of one code
  UtcTime first_seen_at;
  UtcTime last_seen_at;
  std::uint32_t occurrence_count = 0;
  std::vector<NodeOperatorActionKind> suggested_actions;
  bool operator==(const NodeDiagnosticIssue&) const = default;
};
ZARN_WIRE_RECORD(NodeDiagnosticIssue);

struct NodeDiagnosticEvent {
  UtcTime occurred_at;
  std::string kind;  // "diagnostic_raised", "diagnostic_resolved", "operator_action"
  std::string message;
  std::optional<NodeDiagnosticCode> diagnostic_code;
  std::optional<NodeOperatorActionKind> action_kind;
  std::optional<NodeDiagnosticSeverity> severity;
  std::optional<std::string> target;
  bool operator==(const NodeDiagnosticEvent&) const = default;
};
ZARN_WIRE_RECORD(NodeDiagnosticEvent);

struct NodeDiagnosticSnapshot {
  std::uint32_t schema_version = 0;
  UtcTime generated_at;
  std::vector<NodeDiagnosticIssue> active_issues;
  std::vector<NodeDiagnosticIssue> recent_resolved_issues;
  std::vector<NodeDiagnosticEvent> recent_events;
  bool operator==(const NodeDiagnosticSnapshot&) const = default;
};
ZARN_WIRE_RECORD(NodeDiagnosticSnapshot);

// Body of POST /v1/nodes/startup-diagnostics: sent without a session, so it proves itself by
// the enrollment key's signature.
struct NodeStartupDiagnosticsRequest {
  std::string installation_id;
  std::string node_name;
  std::string wallet_address;
  std::string enrollment_pubkey;     // standard padded base64
  std::string enrollment_signature;  // standard padded base64
  NodeDiagnosticSnapshot diagnostics;
  bool operator==(const NodeStartupDiagnosticsRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeStartupDiagnosticsRequest);

// Answer of POST /v1/nodes/startup-diagnostics.
struct StartupNodeDiagnosticReport {
  std::string installation_id;
  std::string node_name;
  std::string wallet_address;
  UtcTime reported_at;
  NodeDiagnosticSnapshot diagnostics;
  bool operator==(const StartupNodeDiagnosticReport&) const = default;
};
ZARN_WIRE_RECORD(StartupNodeDiagnosticReport);

}  // namespace zarn::models
