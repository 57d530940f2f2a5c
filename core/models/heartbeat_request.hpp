#pragma once
// The node's periodic report: its load and availability, what it is and offers, its inventory,
// telemetry and diagnostics, and the progress of the model and operator actions it works on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/diagnostics.hpp"
#include "core/models/host_telemetry.hpp"
#include "core/models/node_capabilities.hpp"
#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "core/models/operator_actions.hpp"
#include "core/models/usage_receipt.hpp"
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

// Body of POST /v1/nodes/{node_id}/heartbeat. Optional values are left out when none, never
// written as null; lists are always written.
struct NodeHeartbeatRequest {
  std::uint16_t active_jobs = 0;
  bool available = false;  // takes new work
  std::optional<NodeStatus> status;
  std::optional<std::string> wallet_address;
  std::optional<std::string> node_fleet_id;
  bool ephemeral_registration = false;
  std::optional<std::string> build_fingerprint;
  std::optional<std::string> build_channel;
  std::optional<std::string> stake_proof;
  std::optional<std::uint16_t> requested_max_concurrency;
  NodeSoftwareInfo software;
  NodeExecutionProfile execution_profile;
  std::optional<bool> managed_models;
  std::optional<NodeCapabilities> capabilities;
  std::vector<NodeModelCacheStateReport> model_cache_states;
  std::vector<NodeManagedModelInventoryReport> model_inventory;
  std::vector<NodeModelActionUpdate> model_action_updates;  // in the order they were queued
  std::vector<OpenClawRuntimeInventoryReport> openclaw_runtime_inventory;
  std::optional<NodeHostTelemetry> host_telemetry;
  std::optional<NodeDiagnosticSnapshot> diagnostics;
  std::vector<NodeOperatorActionUpdate> operator_action_updates;  // in the order they were queued
  std::vector<NodeUsageReceipt> usage_receipts;
  bool operator==(const NodeHeartbeatRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeHeartbeatRequest);

}  // namespace zarn::models
