/*
 * Tables that give the node's heartbeat its wire form, along with the action updates it carries.
 * Bare fields are required on reading; fields marked OmitWhenNone and NoneWhenAbsent make the
 * round trip as a missing key. The request table refers to many types whose tables live with their
 * own headers, such as the telemetry and the diagnostics, and it adds the status and the two kinds
 * of update described here. The macros at the end bind each table to its type.
 */
#include "core/models/heartbeat_request.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The request holds this status as an optional, so a missing "status" key is none and does not
// stand for Online, the first enumerator.
constexpr auto kNodeStatus = wire::enumeration<NodeStatus>("NodeStatus", {
    {NodeStatus::Online, "Online", "online"},
    {NodeStatus::Offline, "Offline", "offline"},
    {NodeStatus::Degraded, "Degraded", "degraded"},
});

// The wire text is the third column and is what the peer matches, so an enumerator can be renamed
// in C++ without changing the protocol as long as that text stays. Note the spelling "canceled",
// with one l.
constexpr auto kNodeModelActionState = wire::enumeration<NodeModelActionState>("NodeModelActionState", {
    {NodeModelActionState::Queued, "Queued", "queued"},
    {NodeModelActionState::Deferred, "Deferred", "deferred"},
    {NodeModelActionState::Acknowledged, "Acknowledged", "acknowledged"},
    {NodeModelActionState::Running, "Running", "running"},
    {NodeModelActionState::Completed, "Completed", "completed"},
    {NodeModelActionState::Failed, "Failed", "failed"},
    {NodeModelActionState::Canceled, "Canceled", "canceled"},
});

// Only the id and the state are required, so the smallest update is an object with those two keys.
// Progress figures left at none are dropped, which keeps "not known" distinct from a bytes_done of
// 0 or a cancel_requested of false.
constexpr auto kNodeModelActionUpdate = wire::record<NodeModelActionUpdate>(
    "NodeModelActionUpdate",
    field("action_id", &NodeModelActionUpdate::action_id),
    field("state", &NodeModelActionUpdate::state),
    field("phase", &NodeModelActionUpdate::phase, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("bytes_done", &NodeModelActionUpdate::bytes_done, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("bytes_total", &NodeModelActionUpdate::bytes_total, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("retry_count", &NodeModelActionUpdate::retry_count, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("cancel_requested", &NodeModelActionUpdate::cancel_requested, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("inventory_state", &NodeModelActionUpdate::inventory_state, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("cached_bytes", &NodeModelActionUpdate::cached_bytes, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("message", &NodeModelActionUpdate::message, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("failure", &NodeModelActionUpdate::failure, Written::OmitWhenNone, Read::NoneWhenAbsent));

// Unlike a model action update, this one must also repeat the kind of the action it reports on.
// The members have defaults in the header, but those do not apply on reading: a missing "kind" or
// "state" is an error.
constexpr auto kNodeOperatorActionUpdate = wire::record<NodeOperatorActionUpdate>(
    "NodeOperatorActionUpdate",
    field("action_id", &NodeOperatorActionUpdate::action_id),
    field("kind", &NodeOperatorActionUpdate::kind),
    field("state", &NodeOperatorActionUpdate::state),
    field("message", &NodeOperatorActionUpdate::message, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("failure", &NodeOperatorActionUpdate::failure, Written::OmitWhenNone, Read::NoneWhenAbsent));

// Half of the 22 fields are required, and they are mixed in among the optional ones. The lists are
// bare fields, so an empty one is still written and a missing one fails the read; the heartbeat
// answer differs there, as it reads a missing list as empty. The last field is itself required, so
// an array form has no optional tail to drop. A new optional member needs both OmitWhenNone and
// NoneWhenAbsent to behave like its neighbours.
constexpr auto kNodeHeartbeatRequest = wire::record<NodeHeartbeatRequest>(
    "NodeHeartbeatRequest",
    field("active_jobs", &NodeHeartbeatRequest::active_jobs),
    field("available", &NodeHeartbeatRequest::available),
    field("status", &NodeHeartbeatRequest::status, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("wallet_address", &NodeHeartbeatRequest::wallet_address, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("node_fleet_id", &NodeHeartbeatRequest::node_fleet_id, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("ephemeral_registration", &NodeHeartbeatRequest::ephemeral_registration),
    field("build_fingerprint", &NodeHeartbeatRequest::build_fingerprint, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("build_channel", &NodeHeartbeatRequest::build_channel, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stake_proof", &NodeHeartbeatRequest::stake_proof, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("requested_max_concurrency", &NodeHeartbeatRequest::requested_max_concurrency, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("software", &NodeHeartbeatRequest::software),
    field("execution_profile", &NodeHeartbeatRequest::execution_profile),
    field("managed_models", &NodeHeartbeatRequest::managed_models, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("capabilities", &NodeHeartbeatRequest::capabilities, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("model_cache_states", &NodeHeartbeatRequest::model_cache_states),
    field("model_inventory", &NodeHeartbeatRequest::model_inventory),
    field("model_action_updates", &NodeHeartbeatRequest::model_action_updates),
    field("openclaw_runtime_inventory", &NodeHeartbeatRequest::openclaw_runtime_inventory),
    field("host_telemetry", &NodeHeartbeatRequest::host_telemetry, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("diagnostics", &NodeHeartbeatRequest::diagnostics, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("operator_action_updates", &NodeHeartbeatRequest::operator_action_updates),
    field("usage_receipts", &NodeHeartbeatRequest::usage_receipts));

}  // namespace

// Each line ties a header declaration to the table above, so a type added to the header needs its
// table and its line here. The enums use the enum macro and the structs the record macro, matching
// how the header declares them.
ZARN_WIRE_ENUM_IMPL(NodeStatus, kNodeStatus)
ZARN_WIRE_ENUM_IMPL(NodeModelActionState, kNodeModelActionState)
ZARN_WIRE_RECORD_IMPL(NodeModelActionUpdate, kNodeModelActionUpdate)
ZARN_WIRE_RECORD_IMPL(NodeOperatorActionUpdate, kNodeOperatorActionUpdate)
ZARN_WIRE_RECORD_IMPL(NodeHeartbeatRequest, kNodeHeartbeatRequest)

}  // namespace zarn::models
