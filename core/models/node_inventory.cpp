/*
 * Lays out the wire form of the inventory reports: the cache state per model, the managed models
 * with their readiness, and the hosted OpenClaw runtimes. The two state enumerations get name
 * tables, which the record tables rely on through the types of their `state` members. Optional
 * members are left out when empty and read back as none. The macros at the end bind each table to
 * its type.
 */
#include "core/models/node_inventory.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// Progress reports use this enumeration too, in their `model_cache_state`, so a changed wire text
// affects both kinds of report.
constexpr auto kNodeModelCacheState = wire::enumeration<NodeModelCacheState>("NodeModelCacheState", {
    {NodeModelCacheState::Unknown, "Unknown", "unknown"},
    {NodeModelCacheState::Cold, "Cold", "cold"},
    {NodeModelCacheState::Cached, "Cached", "cached"},
});

// The wire text is in snake case and not merely the variant name in lower case: InUse becomes
// "in_use".
constexpr auto kManagedModelInventoryState =
    wire::enumeration<ManagedModelInventoryState>("ManagedModelInventoryState", {
        {ManagedModelInventoryState::Missing, "Missing", "missing"},
        {ManagedModelInventoryState::Downloading, "Downloading", "downloading"},
        {ManagedModelInventoryState::Staged, "Staged", "staged"},
        {ManagedModelInventoryState::InUse, "InUse", "in_use"},
        {ManagedModelInventoryState::Evicting, "Evicting", "evicting"},
        {ManagedModelInventoryState::Failed, "Failed", "failed"},
    });

// Both keys are written even for a model whose state is Unknown, so such a model is still listed.
constexpr auto kNodeModelCacheStateReport = wire::record<NodeModelCacheStateReport>(
    "NodeModelCacheStateReport",
    field("model", &NodeModelCacheStateReport::model),
    field("state", &NodeModelCacheStateReport::state));

// `ready` and `checked_at` are the fixed part, so a failed probe still says when it was made. The
// rest depends on what the probe yielded: a `latency_ms` of 0 is written as a measured value,
// while no measurement leaves the key out.
constexpr auto kManagedModelReadinessReport = wire::record<ManagedModelReadinessReport>(
    "ManagedModelReadinessReport",
    field("ready", &ManagedModelReadinessReport::ready),
    field("checked_at", &ManagedModelReadinessReport::checked_at),
    field("latency_ms", &ManagedModelReadinessReport::latency_ms, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("probe_kind", &ManagedModelReadinessReport::probe_kind, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("output_preview", &ManagedModelReadinessReport::output_preview, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("message", &ManagedModelReadinessReport::message, Written::OmitWhenNone, Read::NoneWhenAbsent));

// `state`, `failure` and `readiness` are written independently, and this table does not enforce
// that a Failed model carries a failure text. `readiness` is a whole nested record: when it is
// missing, no probe result is given, which differs from a probe with `ready` false. In the same
// way `cached_bytes` of 0 is written, but an unknown size is not.
constexpr auto kNodeManagedModelInventoryReport = wire::record<NodeManagedModelInventoryReport>(
    "NodeManagedModelInventoryReport",
    field("model", &NodeManagedModelInventoryReport::model),
    field("state", &NodeManagedModelInventoryReport::state),
    field("cached_bytes", &NodeManagedModelInventoryReport::cached_bytes, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("last_used_at", &NodeManagedModelInventoryReport::last_used_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("failure", &NodeManagedModelInventoryReport::failure, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("readiness", &NodeManagedModelInventoryReport::readiness, Written::OmitWhenNone,
          Read::NoneWhenAbsent));

// `image_digest` is required here, although the capability record treats its own as optional.
// `status`, `backend` and `network_profile` are enumerations whose types come from the OpenClaw
// headers. The two times and `last_error` are left out when they hold no value.
constexpr auto kOpenClawRuntimeInventoryReport = wire::record<OpenClawRuntimeInventoryReport>(
    "OpenClawRuntimeInventoryReport",
    field("runtime_id", &OpenClawRuntimeInventoryReport::runtime_id),
    field("user_id_hash", &OpenClawRuntimeInventoryReport::user_id_hash),
    field("status", &OpenClawRuntimeInventoryReport::status),
    field("backend", &OpenClawRuntimeInventoryReport::backend),
    field("network_profile", &OpenClawRuntimeInventoryReport::network_profile),
    field("image_digest", &OpenClawRuntimeInventoryReport::image_digest),
    field("created_at", &OpenClawRuntimeInventoryReport::created_at, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("last_used_at", &OpenClawRuntimeInventoryReport::last_used_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("last_error", &OpenClawRuntimeInventoryReport::last_error, Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

// The enumerations use the ENUM macro and the structs the RECORD macro, matching the declarations
// in the header.
ZARN_WIRE_ENUM_IMPL(NodeModelCacheState, kNodeModelCacheState)
ZARN_WIRE_ENUM_IMPL(ManagedModelInventoryState, kManagedModelInventoryState)
ZARN_WIRE_RECORD_IMPL(NodeModelCacheStateReport, kNodeModelCacheStateReport)
ZARN_WIRE_RECORD_IMPL(ManagedModelReadinessReport, kManagedModelReadinessReport)
ZARN_WIRE_RECORD_IMPL(NodeManagedModelInventoryReport, kNodeManagedModelInventoryReport)
ZARN_WIRE_RECORD_IMPL(OpenClawRuntimeInventoryReport, kOpenClawRuntimeInventoryReport)

}  // namespace zarn::models
