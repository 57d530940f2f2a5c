/*
 * Tables that turn the answer to a heartbeat into wire data and back. Each table pairs wire keys
 * with member pointers and says, per field, what to write for none and what an absent key reads
 * as. The tables nest as the types do: the answer holds model actions, an action may hold an
 * artifact, and the artifact picks one of two formats. The macros at the end bind the tables to
 * the types declared in the header.
 */
#include "core/models/heartbeat_answer.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// Each row gives the enumerator, its variant name and its wire text, so StageForDemand travels as
// "stage_for_demand". A new enumerator needs a row here as well as its line in the header.
constexpr auto kNodeModelActionKind = wire::enumeration<NodeModelActionKind>("NodeModelActionKind", {
    {NodeModelActionKind::Prefetch, "Prefetch", "prefetch"},
    {NodeModelActionKind::StageForDemand, "StageForDemand", "stage_for_demand"},
    {NodeModelActionKind::Evict, "Evict", "evict"},
    {NodeModelActionKind::Cancel, "Cancel", "cancel"},
});

// Builds the table for either format from one field list, so the two cannot drift apart. The name
// is a parameter because each instantiation must carry its own type name.
template <class Artifact>
constexpr auto hugging_face_artifact(std::string_view name) {
  // A bare field is required, so an artifact without "repo" fails to read, while the other three
  // keys may be missing and then read as none.
  return wire::record<Artifact>(
      name,
      field("repo", &Artifact::repo),
      field("revision", &Artifact::revision, Written::OmitWhenNone, Read::NoneWhenAbsent),
      field("filename", &Artifact::filename, Written::OmitWhenNone, Read::NoneWhenAbsent),
      field("sha256", &Artifact::sha256, Written::OmitWhenNone, Read::NoneWhenAbsent));
}
// The two aliases are distinct types, as the format is a template argument, so each needs a table
// of its own even though the fields are equal.
constexpr auto kHuggingFaceGguf = hugging_face_artifact<HuggingFaceGguf>("HuggingFaceGguf");
constexpr auto kHuggingFaceMlx = hugging_face_artifact<HuggingFaceMlx>("HuggingFaceMlx");

// The text under "kind" selects the variant alternative: "hugging_face_mlx" gives a
// HuggingFaceMlx. Since both alternatives have the same fields, the tag is all that tells them
// apart on the wire.
constexpr auto kManagedModelArtifact = wire::tagged<ManagedModelArtifact>(
    "ManagedModelArtifact", "kind", &ManagedModelArtifact::value,
    wire::tag<HuggingFaceGguf>("hugging_face_gguf", "HuggingFaceGguf"),
    wire::tag<HuggingFaceMlx>("hugging_face_mlx", "HuggingFaceMlx"));

// The 2 is the shortest array form, ending after "model". An array of just an id and a model reads
// as a Prefetch with validate_after_stage false and the optional values none. Array values are
// matched by position, so a field inserted in the middle shifts those behind it.
constexpr auto kNodeModelAction = wire::record_with_min_length<NodeModelAction>(
    "NodeModelAction", 2,
    field("action_id", &NodeModelAction::action_id),
    field("model", &NodeModelAction::model),
    field("kind", &NodeModelAction::kind, Written::Always, Read::DefaultWhenAbsent),
    field("request_id", &NodeModelAction::request_id, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("expected_size_bytes", &NodeModelAction::expected_size_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("artifact", &NodeModelAction::artifact, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("reason", &NodeModelAction::reason, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("lease_expires_at", &NodeModelAction::lease_expires_at, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("expires_at", &NodeModelAction::expires_at, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("validate_after_stage", &NodeModelAction::validate_after_stage, Written::Always, Read::DefaultWhenAbsent));

// No field is required here, hence the minimum of 0. An absent list reads as empty, whereas an
// absent limit reads as none, which keeps "no limit given" apart from a limit of 0.
constexpr auto kNodeModelCachePolicyHint = wire::record_with_min_length<NodeModelCachePolicyHint>(
    "NodeModelCachePolicyHint", 0,
    field("desired_model_ids", &NodeModelCachePolicyHint::desired_model_ids, Written::Always,
          Read::DefaultWhenAbsent),
    field("protected_model_ids", &NodeModelCachePolicyHint::protected_model_ids, Written::Always,
          Read::DefaultWhenAbsent),
    field("max_cache_bytes", &NodeModelCachePolicyHint::max_cache_bytes, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("target_free_bytes", &NodeModelCachePolicyHint::target_free_bytes, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("preserve_recently_used", &NodeModelCachePolicyHint::preserve_recently_used, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("message", &NodeModelCachePolicyHint::message, Written::OmitWhenNone, Read::NoneWhenAbsent));

// The minimum of 0 lets an empty answer through: it reads as three empty lists, no hint and no
// word on queued work. The lists are written even when empty, while the last two keys vanish when
// none.
constexpr auto kNodeHeartbeatResponse = wire::record_with_min_length<NodeHeartbeatResponse>(
    "NodeHeartbeatResponse", 0,
    field("cancel_request_ids", &NodeHeartbeatResponse::cancel_request_ids, Written::Always, Read::DefaultWhenAbsent),
    field("model_actions", &NodeHeartbeatResponse::model_actions, Written::Always, Read::DefaultWhenAbsent),
    field("operator_actions", &NodeHeartbeatResponse::operator_actions, Written::Always, Read::DefaultWhenAbsent),
    field("cache_policy_hint", &NodeHeartbeatResponse::cache_policy_hint, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("queued_work_available", &NodeHeartbeatResponse::queued_work_available, Written::OmitWhenNone,
          Read::NoneWhenAbsent));

}  // namespace

// These stand after the tables they name and outside the unnamed namespace, in the namespace where
// the header declares the types. ManagedModelArtifact takes the tagged form here, although the
// header declares it with the record macro.
ZARN_WIRE_ENUM_IMPL(NodeModelActionKind, kNodeModelActionKind)
ZARN_WIRE_RECORD_IMPL(HuggingFaceGguf, kHuggingFaceGguf)
ZARN_WIRE_RECORD_IMPL(HuggingFaceMlx, kHuggingFaceMlx)
ZARN_WIRE_TAGGED_IMPL(ManagedModelArtifact, kManagedModelArtifact)
ZARN_WIRE_RECORD_IMPL(NodeModelAction, kNodeModelAction)
ZARN_WIRE_RECORD_IMPL(NodeModelCachePolicyHint, kNodeModelCachePolicyHint)
ZARN_WIRE_RECORD_IMPL(NodeHeartbeatResponse, kNodeHeartbeatResponse)

}  // namespace zarn::models
