#pragma once
// The node's identity exchanges with the control plane: registration, session recovery by
// enrollment-key challenge and node-secret rotation. None of these carries
// session headers; registration and recovery prove the node by enrollment-key signatures.
//
// Records holding the node secret or the enrollment token deliberately have no log formatter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/node_capabilities.hpp"
#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

enum class NodeTrustTier : std::uint8_t { Official, Community, Custom };
ZARN_WIRE_ENUM(NodeTrustTier);

enum class NodeProbationState : std::uint8_t { PendingBond, Canary, Trusted, Quarantined };
ZARN_WIRE_ENUM(NodeProbationState);

enum class NodeBondStatus : std::uint8_t { Pending, Bonded, SelfRegistered, Slashed };
ZARN_WIRE_ENUM(NodeBondStatus);

// Body of POST /v1/nodes/register: the node's description, none of the heartbeat's live state.
struct NodeRegistrationRequest {
  std::string installation_id;
  std::string node_name;
  std::string wallet_address;
  std::optional<std::string> node_fleet_id;
  bool managed_models = false;  // always written here, unlike in the heartbeat
  bool ephemeral_registration = false;
  std::optional<std::string> enrollment_token;
  std::string enrollment_pubkey;     // standard padded base64
  std::string enrollment_signature;  // over the registration text, base64
  std::optional<std::string> build_fingerprint;
  std::optional<std::string> build_channel;
  std::optional<std::string> stake_proof;
  std::optional<std::uint16_t> requested_max_concurrency;
  NodeCapabilities capabilities;
  float performance_score = 0;  // null when not finite
  NodeSoftwareInfo software;
  NodeExecutionProfile execution_profile;
  std::vector<NodeModelCacheStateReport> model_cache_states;
  std::vector<NodeManagedModelInventoryReport> model_inventory;
  std::vector<OpenClawRuntimeInventoryReport> openclaw_runtime_inventory;
  bool operator==(const NodeRegistrationRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeRegistrationRequest);

// Answer of registration and of recovery. The node keeps only `node_id` and `node_secret`,
// but a value it cannot read anywhere fails the whole answer.
struct NodeRegistrationResponse {
  Uuid node_id;
  std::string node_secret;
  NodeTrustTier trust_tier = NodeTrustTier::Custom;
  NodeProbationState probation_state = NodeProbationState::PendingBond;
  std::uint16_t granted_max_concurrency = 0;
  NodeBondStatus bond_status = NodeBondStatus::Pending;
  std::uint64_t payout_holdback_secs = 0;
  bool operator==(const NodeRegistrationResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeRegistrationResponse);

// Body of POST /v1/nodes/recover/challenge.
struct NodeRecoveryChallengeRequest {
  std::string enrollment_pubkey;  // standard padded base64
  bool operator==(const NodeRecoveryChallengeRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeRecoveryChallengeRequest);

struct NodeRecoveryChallengeResponse {
  Uuid node_id;
  Uuid challenge_id;
  std::string challenge;  // the text the enrollment key signs
  UtcTime expires_at;
  bool operator==(const NodeRecoveryChallengeResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeRecoveryChallengeResponse);

// Body of POST /v1/nodes/recover.
struct NodeRecoverRequest {
  Uuid challenge_id;
  std::string enrollment_pubkey;
  std::string signature;  // the enrollment key's signature over the challenge
  bool operator==(const NodeRecoverRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeRecoverRequest);

// Answer of POST /v1/nodes/{node_id}/rotate-secret.
struct NodeSecretRotationResponse {
  std::string node_secret;
  bool operator==(const NodeSecretRotationResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeSecretRotationResponse);

}  // namespace zarn::models
