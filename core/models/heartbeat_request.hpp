#pragma once
// The node's periodic report: its load and availability, what it is and offers, its inventory,
// telemetry and diagnostics, and the progress of the model and operator actions it works on.

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/node_inventory.hpp"
#include "core/models/operator_actions.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

enum class NodeStatus : std::uint8_t { Online, Offline, Degraded };
ZARN_WIRE_ENUM(NodeStatus);

enum class NodeModelActionState : std::uint8_t {
  Queued,
  Deferred,
  Acknowledged,
  Running,
  Completed,
  Failed,
  Canceled,
};
ZARN_WIRE_ENUM(NodeModelActionState);

// One report on a model action (NodeModelAction); several may travel for one action.
struct NodeModelActionUpdate {
  Uuid action_id;
  NodeModelActionState state = NodeModelActionState::Queued;
  std::optional<std::string> phase;  // the step reached, as the model manager words it
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint32_t> retry_count;
  std::optional<bool> cancel_requested;
  std::optional<ManagedModelInventoryState> inventory_state;
  std::optional<std::uint64_t> cached_bytes;
  std::optional<std::string> message;
  std::optional<std::string> failure;
  bool operator==(const NodeModelActionUpdate&) const = default;
};
ZARN_WIRE_RECORD(NodeModelActionUpdate);

// One report on an operator action (NodeOperatorAction).
struct NodeOperatorActionUpdate {
  Uuid action_id;
  NodeOperatorActionKind kind = NodeOperatorActionKind::RerunPreflight;
  NodeOperatorActionState state = NodeOperatorActionState::Queued;
  std::optional<std::string> message;
  std::optional<std::string> failure;
  bool operator==(const NodeOperatorActionUpdate&) const = default;
};
ZARN_WIRE_RECORD(NodeOperatorActionUpdate);

}  // namespace zarn::models
