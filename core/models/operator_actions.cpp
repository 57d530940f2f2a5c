/*
 * Describes on the wire the maintenance steps asked of the node. Two enumeration tables cover what
 * is to be done and how far it has got, and the record table places both beside the texts and
 * times of one action. The same record table serves reading and writing, so a renamed field
 * affects both directions.
 */
#include "core/models/operator_actions.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The last column is the text exchanged and kept, so a new spelling would no longer match actions
// written with the old one.
constexpr auto kNodeOperatorActionKind = wire::enumeration<NodeOperatorActionKind>("NodeOperatorActionKind", {
    {NodeOperatorActionKind::RerunPreflight, "RerunPreflight", "rerun_preflight"},
    {NodeOperatorActionKind::RefreshModelInventory, "RefreshModelInventory", "refresh_model_inventory"},
    {NodeOperatorActionKind::RetryFailedModelAction, "RetryFailedModelAction", "retry_failed_model_action"},
    {NodeOperatorActionKind::AttemptRuntimeSetup, "AttemptRuntimeSetup", "attempt_runtime_setup"},
});

constexpr auto kNodeOperatorActionState = wire::enumeration<NodeOperatorActionState>("NodeOperatorActionState", {
    {NodeOperatorActionState::Queued, "Queued", "queued"},
    {NodeOperatorActionState::Running, "Running", "running"},
    {NodeOperatorActionState::Completed, "Completed", "completed"},
    {NodeOperatorActionState::Failed, "Failed", "failed"},
    {NodeOperatorActionState::Canceled, "Canceled", "canceled"},
});

// An action with just action_id, title, requested_at and updated_at is complete: it reads as a
// Queued RerunPreflight with the four optional members none. Writing it back adds kind and state
// but not the optional members, so the written form can be longer than the one read.
constexpr auto kNodeOperatorAction = wire::record<NodeOperatorAction>(
    "NodeOperatorAction",
    field("action_id", &NodeOperatorAction::action_id),
    field("kind", &NodeOperatorAction::kind, Written::Always, Read::DefaultWhenAbsent),
    field("state", &NodeOperatorAction::state, Written::Always, Read::DefaultWhenAbsent),
    field("title", &NodeOperatorAction::title),
    field("instructions", &NodeOperatorAction::instructions, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("diagnostic_code", &NodeOperatorAction::diagnostic_code, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("target", &NodeOperatorAction::target, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("note", &NodeOperatorAction::note, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("requested_at", &NodeOperatorAction::requested_at),
    field("updated_at", &NodeOperatorAction::updated_at));

}  // namespace

ZARN_WIRE_ENUM_IMPL(NodeOperatorActionKind, kNodeOperatorActionKind)
ZARN_WIRE_ENUM_IMPL(NodeOperatorActionState, kNodeOperatorActionState)
ZARN_WIRE_RECORD_IMPL(NodeOperatorAction, kNodeOperatorAction)

}  // namespace zarn::models
