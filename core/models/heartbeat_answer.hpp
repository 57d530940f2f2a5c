#pragma once
// The control plane's answer to a heartbeat: the jobs to cancel, the pending operator actions,
// orders on the managed model cache and guidance on how to keep it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/models/operator_actions.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

enum class NodeModelActionKind : std::uint8_t {
  Prefetch,  // the default
  StageForDemand,
  Evict,
  Cancel,
};
ZARN_WIRE_ENUM(NodeModelActionKind);

enum class HuggingFaceFormat : std::uint8_t { Gguf, Mlx };

// A model in a Hugging Face repository; both formats carry the same fields.
template <HuggingFaceFormat Format>
struct HuggingFaceArtifact {
  std::string repo;
  std::optional<std::string> revision;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;  // hex digest the staged copy must match
  bool operator==(const HuggingFaceArtifact&) const = default;
};
using HuggingFaceGguf = HuggingFaceArtifact<HuggingFaceFormat::Gguf>;  // run by llama.cpp
using HuggingFaceMlx = HuggingFaceArtifact<HuggingFaceFormat::Mlx>;
ZARN_WIRE_RECORD(HuggingFaceGguf);
ZARN_WIRE_RECORD(HuggingFaceMlx);

// Where a managed model is fetched from, tagged by "kind".
struct ManagedModelArtifact {
  std::variant<HuggingFaceGguf, HuggingFaceMlx> value;
  bool operator==(const ManagedModelArtifact&) const = default;
};
ZARN_WIRE_RECORD(ManagedModelArtifact);

struct NodeModelAction {
  Uuid action_id;  // carried by every update on the action
  std::string model;
  NodeModelActionKind kind = NodeModelActionKind::Prefetch;
  std::optional<Uuid> request_id;
  std::optional<std::uint64_t> expected_size_bytes;
  std::optional<ManagedModelArtifact> artifact;  // staging without one fails in the model manager
  std::optional<std::string> reason;
  std::optional<UtcTime> lease_expires_at;
  std::optional<UtcTime> expires_at;
  bool validate_after_stage = false;
  bool operator==(const NodeModelAction&) const = default;
};
ZARN_WIRE_RECORD(NodeModelAction);

struct NodeModelCachePolicyHint {
  std::vector<std::string> desired_model_ids;
  std::vector<std::string> protected_model_ids;  // never evicted
  std::optional<std::uint64_t> max_cache_bytes;
  std::optional<std::uint64_t> target_free_bytes;
  std::optional<std::uint64_t> preserve_recently_used;  // a count of models
  std::optional<std::string> message;
  bool operator==(const NodeModelCachePolicyHint&) const = default;
};
ZARN_WIRE_RECORD(NodeModelCachePolicyHint);

// Every key may be absent. A read failure anywhere fails the whole answer, so nothing of a
// half-understood answer (cancellations included) is ever applied.
struct NodeHeartbeatResponse {
  std::vector<Uuid> cancel_request_ids;
  std::vector<NodeModelAction> model_actions;
  std::vector<NodeOperatorAction> operator_actions;
  std::optional<NodeModelCachePolicyHint> cache_policy_hint;  // {} is a hint, distinct from none
  std::optional<bool> queued_work_available;                   // none is not false
  bool operator==(const NodeHeartbeatResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeHeartbeatResponse);

}  // namespace zarn::models
