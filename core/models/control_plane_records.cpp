/*
 * Maps the observed control-plane certificate and the replica list entry to JSON, with one table
 * for each record.
 */
#include "core/models/control_plane_records.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The optional members use Written::Always, so a none value keeps its key in the output, while
// reading still accepts the key's absence. Only `base_url` must be present.
constexpr auto kControlPlaneTlsObservation = wire::record<ControlPlaneTlsObservation>(
    "ControlPlaneTlsObservation",
    field("base_url", &ControlPlaneTlsObservation::base_url),
    field("subject", &ControlPlaneTlsObservation::subject, Written::Always, Read::NoneWhenAbsent),
    field("sha256", &ControlPlaneTlsObservation::sha256, Written::Always, Read::NoneWhenAbsent),
    field("not_after", &ControlPlaneTlsObservation::not_after, Written::Always, Read::NoneWhenAbsent),
    field("pin_matched", &ControlPlaneTlsObservation::pin_matched, Written::Always, Read::NoneWhenAbsent));

// `advertise_url` has no rule for absence, so an entry without it fails to read.
constexpr auto kControlPlaneReplicaDiscoveryView = wire::record<ControlPlaneReplicaDiscoveryView>(
    "ControlPlaneReplicaDiscoveryView",
    field("advertise_url", &ControlPlaneReplicaDiscoveryView::advertise_url));

}  // namespace

ZARN_WIRE_RECORD_IMPL(ControlPlaneTlsObservation, kControlPlaneTlsObservation)
ZARN_WIRE_RECORD_IMPL(ControlPlaneReplicaDiscoveryView, kControlPlaneReplicaDiscoveryView)

}  // namespace zarn::models
