/*
 * Declares plain value types that own their data and compare member by member. A member added to a
 * struct joins the comparison by itself, but it reaches the wire only once the type's table in the
 * .cpp names it.
 */
#pragma once
// The node's inventory as reported to the control plane: the cache state of each model, the
// managed models with their last readiness probe, and the OpenClaw runtimes it hosts.

#include <cstdint>
#include <optional>
#include <string>

#include "core/models/open_claw_request.hpp"
#include "core/models/open_claw_runtime_status.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

// Unknown comes first and is also the default in NodeModelCacheStateReport, so a report left
// unfilled claims neither a cold nor a cached model.
enum class NodeModelCacheState : std::uint8_t { Unknown, Cold, Cached };
ZARN_WIRE_ENUM(NodeModelCacheState);

enum class ManagedModelInventoryState : std::uint8_t { Missing, Downloading, Staged, InUse, Evicting, Failed };
ZARN_WIRE_ENUM(ManagedModelInventoryState);

struct NodeModelCacheStateReport {
  std::string model;
  NodeModelCacheState state = NodeModelCacheState::Unknown;
  bool operator==(const NodeModelCacheStateReport&) const = default;
};
ZARN_WIRE_RECORD(NodeModelCacheStateReport);

// The outcome of one probe, held by NodeManagedModelInventoryReport as its optional `readiness`.
struct ManagedModelReadinessReport {
  bool ready = false;
  UtcTime checked_at;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> probe_kind;
  std::optional<std::string> output_preview;
  std::optional<std::string> message;
  bool operator==(const ManagedModelReadinessReport&) const = default;
};
ZARN_WIRE_RECORD(ManagedModelReadinessReport);

// One managed model; a default value claims nothing on disk, since its state starts as Missing.
struct NodeManagedModelInventoryReport {
  std::string model;
  ManagedModelInventoryState state = ManagedModelInventoryState::Missing;
  std::optional<std::uint64_t> cached_bytes;
  std::optional<UtcTime> last_used_at;
  std::optional<std::string> failure;
  // None when there is no probe result to report, as opposed to a result with `ready` false.
  std::optional<ManagedModelReadinessReport> readiness;
  bool operator==(const NodeManagedModelInventoryReport&) const = default;
};
ZARN_WIRE_RECORD(NodeManagedModelInventoryReport);

// One hosted runtime, identified by `runtime_id`; the user appears only as `user_id_hash`.
struct OpenClawRuntimeInventoryReport {
  Uuid runtime_id;
  std::string user_id_hash;
  OpenClawRuntimeStatus status = OpenClawRuntimeStatus::Starting;
  OpenClawRuntimeBackend backend = OpenClawRuntimeBackend::PodmanRootless;
  OpenClawNetworkProfile network_profile = OpenClawNetworkProfile::PackageWeb;
  std::string image_digest;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> last_used_at;
  std::optional<std::string> last_error;
  bool operator==(const OpenClawRuntimeInventoryReport&) const = default;
};
ZARN_WIRE_RECORD(OpenClawRuntimeInventoryReport);

}  // namespace zarn::models
