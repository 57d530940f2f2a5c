/*
 * Defines the wire form of the agent's status snapshot as one table of keys, members and rules,
 * and binds that table to the struct. Writing and reading are ruled separately for each key, so a
 * key can be shown as null on writing and still be missing on reading.
 */
#include "core/models/status_snapshot.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// For keys with `Written::Always` and `Read::NoneWhenAbsent`, a none value is written as null, and
// a file that lacks the key also reads as none. `pending_operator_actions` is a list and has no
// none state, so its absent key reads as an empty list instead. Keys without rules, such as
// `installation_id` and `updated_at`, belong to members that are not optional.
constexpr auto kAgentStatusSnapshot = wire::record<AgentStatusSnapshot>(
    "AgentStatusSnapshot",
    field("installation_id", &AgentStatusSnapshot::installation_id),
    field("node_id", &AgentStatusSnapshot::node_id, Written::Always, Read::NoneWhenAbsent),
    field("node_name", &AgentStatusSnapshot::node_name),
    field("wallet_address", &AgentStatusSnapshot::wallet_address),
    field("node_fleet_id", &AgentStatusSnapshot::node_fleet_id, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("software", &AgentStatusSnapshot::software),
    field("control_planes", &AgentStatusSnapshot::control_planes),
    field("active_control_plane", &AgentStatusSnapshot::active_control_plane, Written::Always,
          Read::NoneWhenAbsent),
    field("configured_certificate_pins", &AgentStatusSnapshot::configured_certificate_pins),
    field("last_control_plane_success_at", &AgentStatusSnapshot::last_control_plane_success_at, Written::Always,
          Read::NoneWhenAbsent),
    field("last_control_plane_error_at", &AgentStatusSnapshot::last_control_plane_error_at, Written::Always,
          Read::NoneWhenAbsent),
    field("last_control_plane_error", &AgentStatusSnapshot::last_control_plane_error, Written::Always,
          Read::NoneWhenAbsent),
    field("last_control_plane_http_status", &AgentStatusSnapshot::last_control_plane_http_status, Written::Always,
          Read::NoneWhenAbsent),
    field("last_observed_control_plane_tls", &AgentStatusSnapshot::last_observed_control_plane_tls,
          Written::Always, Read::NoneWhenAbsent),
    field("diagnostics", &AgentStatusSnapshot::diagnostics, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("pending_operator_actions", &AgentStatusSnapshot::pending_operator_actions, Written::Always,
          Read::DefaultWhenAbsent),
    field("updated_at", &AgentStatusSnapshot::updated_at));

}  // namespace

ZARN_WIRE_RECORD_IMPL(AgentStatusSnapshot, kAgentStatusSnapshot)

}  // namespace zarn::models
