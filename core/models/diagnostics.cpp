/*
 * Defines the JSON form of node health data, from single issues and events up to the two start-up
 * report records. A snapshot nests lists of issues and events, and both the start-up request and
 * its answer nest a snapshot, so a change to the issue table shows up in all of these. Members
 * with a default or none rule may be missing on reading, while the others must be given. Field
 * order matters too, because the array forms assign values by position.
 */
#include "core/models/diagnostics.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The array forms may end once the last required value (`last_seen_at`, `message`,
// `generated_at`) is given.
constexpr auto kNodeDiagnosticIssue = wire::record_with_min_length<NodeDiagnosticIssue>(
    "NodeDiagnosticIssue", 10,
    field("code", &NodeDiagnosticIssue::code, Written::Always, Read::DefaultWhenAbsent),
    field("severity", &NodeDiagnosticIssue::severity, Written::Always, Read::DefaultWhenAbsent),
    field("state", &NodeDiagnosticIssue::state, Written::Always, Read::DefaultWhenAbsent),
    field("title", &NodeDiagnosticIssue::title),
    field("operator_message", &NodeDiagnosticIssue::operator_message),
    field("technical_detail", &NodeDiagnosticIssue::technical_detail, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("evidence", &NodeDiagnosticIssue::evidence, Written::Always, Read::DefaultWhenAbsent),
    field("target", &NodeDiagnosticIssue::target, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("first_seen_at", &NodeDiagnosticIssue::first_seen_at),
    field("last_seen_at", &NodeDiagnosticIssue::last_seen_at),
    field("occurrence_count", &NodeDiagnosticIssue::occurrence_count, Written::Always, Read::DefaultWhenAbsent),
    field("suggested_actions", &NodeDiagnosticIssue::suggested_actions, Written::Always, Read::DefaultWhenAbsent));

// Three values are enough in the array form: a time, a kind and a message leave the other four
// members none. `kind` is a plain string, so a new kind still reads, whereas `diagnostic_code` and
// `severity` must match a string in their enum tables.
constexpr auto kNodeDiagnosticEvent = wire::record_with_min_length<NodeDiagnosticEvent>(
    "NodeDiagnosticEvent", 3,
    field("occurred_at", &NodeDiagnosticEvent::occurred_at),
    field("kind", &NodeDiagnosticEvent::kind),
    field("message", &NodeDiagnosticEvent::message),
    field("diagnostic_code", &NodeDiagnosticEvent::diagnostic_code, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("action_kind", &NodeDiagnosticEvent::action_kind, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("severity", &NodeDiagnosticEvent::severity, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("target", &NodeDiagnosticEvent::target, Written::OmitWhenNone, Read::NoneWhenAbsent));

// The minimum is 2 although `schema_version` has a default, because `generated_at` stands second
// and an array cannot skip the first place. In object form, `generated_at` alone is enough: the
// version becomes 0 and the three lists are empty. Written again, that snapshot carries all five
// keys.
constexpr auto kNodeDiagnosticSnapshot = wire::record_with_min_length<NodeDiagnosticSnapshot>(
    "NodeDiagnosticSnapshot", 2,
    field("schema_version", &NodeDiagnosticSnapshot::schema_version, Written::Always, Read::DefaultWhenAbsent),
    field("generated_at", &NodeDiagnosticSnapshot::generated_at),
    field("active_issues", &NodeDiagnosticSnapshot::active_issues, Written::Always, Read::DefaultWhenAbsent),
    field("recent_resolved_issues", &NodeDiagnosticSnapshot::recent_resolved_issues, Written::Always,
          Read::DefaultWhenAbsent),
    field("recent_events", &NodeDiagnosticSnapshot::recent_events, Written::Always, Read::DefaultWhenAbsent));

// No member has a rule for absence, so a body lacking the key, the signature or the snapshot fails
// to read. An empty string still counts as present here; this table does not check the signature.
constexpr auto kNodeStartupDiagnosticsRequest = wire::record<NodeStartupDiagnosticsRequest>(
    "NodeStartupDiagnosticsRequest",
    field("installation_id", &NodeStartupDiagnosticsRequest::installation_id),
    field("node_name", &NodeStartupDiagnosticsRequest::node_name),
    field("wallet_address", &NodeStartupDiagnosticsRequest::wallet_address),
    field("enrollment_pubkey", &NodeStartupDiagnosticsRequest::enrollment_pubkey),
    field("enrollment_signature", &NodeStartupDiagnosticsRequest::enrollment_signature),
    field("diagnostics", &NodeStartupDiagnosticsRequest::diagnostics));

// The answer repeats the identity members and the snapshot, but has `reported_at` where the
// request has the enrollment key and signature. The two therefore need separate tables, and their
// array forms are not interchangeable.
constexpr auto kStartupNodeDiagnosticReport = wire::record<StartupNodeDiagnosticReport>(
    "StartupNodeDiagnosticReport",
    field("installation_id", &StartupNodeDiagnosticReport::installation_id),
    field("node_name", &StartupNodeDiagnosticReport::node_name),
    field("wallet_address", &StartupNodeDiagnosticReport::wallet_address),
    field("reported_at", &StartupNodeDiagnosticReport::reported_at),
    field("diagnostics", &StartupNodeDiagnosticReport::diagnostics));

}  // namespace

// The nested members find their codecs by type, so the snapshot depends on the issue and event
// bindings, and the last two records on the snapshot's.
ZARN_WIRE_RECORD_IMPL(NodeDiagnosticIssue, kNodeDiagnosticIssue)
ZARN_WIRE_RECORD_IMPL(NodeDiagnosticEvent, kNodeDiagnosticEvent)
ZARN_WIRE_RECORD_IMPL(NodeDiagnosticSnapshot, kNodeDiagnosticSnapshot)
ZARN_WIRE_RECORD_IMPL(NodeStartupDiagnosticsRequest, kNodeStartupDiagnosticsRequest)
ZARN_WIRE_RECORD_IMPL(StartupNodeDiagnosticReport, kStartupNodeDiagnosticReport)

}  // namespace zarn::models
