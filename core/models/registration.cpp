/*
 * Holds the wire tables for the node's identity exchanges: registering, recovering a session and
 * rotating the secret. The enumeration tables serve the registration answer, whose record also
 * ends a recovery. Recovery runs through three tables in turn: the challenge request, the
 * challenge itself and the signed reply. The macros at the end connect the tables to the codecs
 * declared in the header.
 */
#include "core/models/registration.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The first-listed tier is not the fallback: an answer without a tier reads as Custom, from the
// member's initialiser.
constexpr auto kNodeTrustTier = wire::enumeration<NodeTrustTier>("NodeTrustTier", {
    {NodeTrustTier::Official, "Official", "official"},
    {NodeTrustTier::Community, "Community", "community"},
    {NodeTrustTier::Custom, "Custom", "custom"},
});

// PendingBond is what an answer without this field reads as, so a missing state is never taken for
// Trusted.
constexpr auto kNodeProbationState = wire::enumeration<NodeProbationState>("NodeProbationState", {
    {NodeProbationState::PendingBond, "PendingBond", "pending_bond"},
    {NodeProbationState::Canary, "Canary", "canary"},
    {NodeProbationState::Trusted, "Trusted", "trusted"},
    {NodeProbationState::Quarantined, "Quarantined", "quarantined"},
});

// Pending is the value for an absent bond status; SelfRegistered is a separate state with its own
// spelling and is not derived from the other fields.
constexpr auto kNodeBondStatus = wire::enumeration<NodeBondStatus>("NodeBondStatus", {
    {NodeBondStatus::Pending, "Pending", "pending"},
    {NodeBondStatus::Bonded, "Bonded", "bonded"},
    {NodeBondStatus::SelfRegistered, "SelfRegistered", "self_registered"},
    {NodeBondStatus::Slashed, "Slashed", "slashed"},
});

// Two kinds of empty are kept apart here. The optional members vanish from the body when none,
// while plain members are written whatever they hold: a false managed_models, or a model_inventory
// with no entries. A requested_max_concurrency that holds 0 is still written, because it is a
// value and not none. Name a new optional member with the omit and none rules, or a body that
// lacks it will stop being readable.
constexpr auto kNodeRegistrationRequest = wire::record<NodeRegistrationRequest>(
    "NodeRegistrationRequest",
    field("installation_id", &NodeRegistrationRequest::installation_id),
    field("node_name", &NodeRegistrationRequest::node_name),
    field("wallet_address", &NodeRegistrationRequest::wallet_address),
    field("node_fleet_id", &NodeRegistrationRequest::node_fleet_id, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("managed_models", &NodeRegistrationRequest::managed_models),
    field("ephemeral_registration", &NodeRegistrationRequest::ephemeral_registration),
    field("enrollment_token", &NodeRegistrationRequest::enrollment_token, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("enrollment_pubkey", &NodeRegistrationRequest::enrollment_pubkey),
    field("enrollment_signature", &NodeRegistrationRequest::enrollment_signature),
    field("build_fingerprint", &NodeRegistrationRequest::build_fingerprint, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("build_channel", &NodeRegistrationRequest::build_channel, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stake_proof", &NodeRegistrationRequest::stake_proof, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("requested_max_concurrency", &NodeRegistrationRequest::requested_max_concurrency, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("capabilities", &NodeRegistrationRequest::capabilities),
    field("performance_score", &NodeRegistrationRequest::performance_score),
    field("software", &NodeRegistrationRequest::software),
    field("execution_profile", &NodeRegistrationRequest::execution_profile),
    field("model_cache_states", &NodeRegistrationRequest::model_cache_states),
    field("model_inventory", &NodeRegistrationRequest::model_inventory),
    field("openclaw_runtime_inventory", &NodeRegistrationRequest::openclaw_runtime_inventory));

// The 2 counts node_id and node_secret, which have to come first and be present. An answer with
// only those reads as tier Custom, state PendingBond, bond Pending, and 0 for both the concurrency
// and the holdback seconds. A granted concurrency of 0 therefore cannot be told from one that was
// not sent.
constexpr auto kNodeRegistrationResponse = wire::record_with_min_length<NodeRegistrationResponse>(
    "NodeRegistrationResponse", 2,
    field("node_id", &NodeRegistrationResponse::node_id),
    field("node_secret", &NodeRegistrationResponse::node_secret),
    field("trust_tier", &NodeRegistrationResponse::trust_tier, Written::Always, Read::DefaultWhenAbsent),
    field("probation_state", &NodeRegistrationResponse::probation_state, Written::Always, Read::DefaultWhenAbsent),
    field("granted_max_concurrency", &NodeRegistrationResponse::granted_max_concurrency, Written::Always,
          Read::DefaultWhenAbsent),
    field("bond_status", &NodeRegistrationResponse::bond_status, Written::Always, Read::DefaultWhenAbsent),
    field("payout_holdback_secs", &NodeRegistrationResponse::payout_holdback_secs, Written::Always,
          Read::DefaultWhenAbsent));

// The enrollment key is the sole identification here, since the node learns its node_id from the
// reply.
constexpr auto kNodeRecoveryChallengeRequest = wire::record<NodeRecoveryChallengeRequest>(
    "NodeRecoveryChallengeRequest", field("enrollment_pubkey", &NodeRecoveryChallengeRequest::enrollment_pubkey));

// No field has a default, so a reply without challenge_id or challenge fails to read instead of
// leading to a signature over empty text.
constexpr auto kNodeRecoveryChallengeResponse = wire::record<NodeRecoveryChallengeResponse>(
    "NodeRecoveryChallengeResponse",
    field("node_id", &NodeRecoveryChallengeResponse::node_id),
    field("challenge_id", &NodeRecoveryChallengeResponse::challenge_id),
    field("challenge", &NodeRecoveryChallengeResponse::challenge),
    field("expires_at", &NodeRecoveryChallengeResponse::expires_at));

// challenge_id has to be the one that came with the signed challenge, as it is what links this
// reply to that text. The public key is sent again because the challenge text itself is not
// repeated.
constexpr auto kNodeRecoverRequest = wire::record<NodeRecoverRequest>(
    "NodeRecoverRequest",
    field("challenge_id", &NodeRecoverRequest::challenge_id),
    field("enrollment_pubkey", &NodeRecoverRequest::enrollment_pubkey),
    field("signature", &NodeRecoverRequest::signature));

// The new secret comes without the node_id, which the caller already has from the request path.
constexpr auto kNodeSecretRotationResponse = wire::record<NodeSecretRotationResponse>(
    "NodeSecretRotationResponse", field("node_secret", &NodeSecretRotationResponse::node_secret));

}  // namespace

// The tables above have internal linkage, so other files reach them through these definitions. A
// type declared in the header with ZARN_WIRE_ENUM or ZARN_WIRE_RECORD needs its matching line
// here.
ZARN_WIRE_ENUM_IMPL(NodeTrustTier, kNodeTrustTier)
ZARN_WIRE_ENUM_IMPL(NodeProbationState, kNodeProbationState)
ZARN_WIRE_ENUM_IMPL(NodeBondStatus, kNodeBondStatus)
ZARN_WIRE_RECORD_IMPL(NodeRegistrationRequest, kNodeRegistrationRequest)
ZARN_WIRE_RECORD_IMPL(NodeRegistrationResponse, kNodeRegistrationResponse)
ZARN_WIRE_RECORD_IMPL(NodeRecoveryChallengeRequest, kNodeRecoveryChallengeRequest)
ZARN_WIRE_RECORD_IMPL(NodeRecoveryChallengeResponse, kNodeRecoveryChallengeResponse)
ZARN_WIRE_RECORD_IMPL(NodeRecoverRequest, kNodeRecoverRequest)
ZARN_WIRE_RECORD_IMPL(NodeSecretRotationResponse, kNodeSecretRotationResponse)

}  // namespace zarn::models
