#pragma once
// Maintenance steps the control plane asks of the node (from the heartbeat answer), as kept
// in the status file while they are pending.

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/diagnostic_codes.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

enum class NodeOperatorActionKind : std::uint8_t {
  RerunPreflight,  // the default
  RefreshModelInventory,
  RetryFailedModelAction,
  AttemptRuntimeSetup,
};
ZARN_WIRE_ENUM(NodeOperatorActionKind);

enum class NodeOperatorActionState : std::uint8_t {
  Queued,  // the default
  Running,
  Completed,
  Failed,
  Canceled,
};
ZARN_WIRE_ENUM(NodeOperatorActionState);

struct NodeOperatorAction {
  Uuid action_id;
  NodeOperatorActionKind kind = NodeOperatorActionKind::RerunPreflight;
  NodeOperatorActionState state = NodeOperatorActionState::Queued;
  std::string title;
  std::optional<std::string> instructions;
  std::optional<NodeDiagnosticCode> diagnostic_code;
  std::optional<std::string> target;
  std::optional<std::string> note;
  UtcTime requested_at;
  UtcTime updated_at;
  bool operator==(const NodeOperatorAction&) const = default;
};
ZARN_WIRE_RECORD(NodeOperatorAction);

}  // namespace zarn::models
