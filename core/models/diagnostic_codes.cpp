/*
 * Translates the diagnostic enums to and from their wire strings through three tables, which the
 * closing macros bind to the types declared in the header. The diagnostics records rely on these
 * translations for their code, severity and state members.
 */
#include "core/models/diagnostic_codes.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {
namespace {

// The middle column is the variant name by which issues are keyed, and the last is the string
// sent: DiskPressure is keyed under that name but travels as "disk_pressure". Changing the middle
// text therefore changes issue keys, while changing the last breaks exchange with peers that use
// the old string. A new enumerator needs a row here as well.
constexpr auto kNodeDiagnosticCode = wire::enumeration<NodeDiagnosticCode>("NodeDiagnosticCode", {
    {NodeDiagnosticCode::MissingLlamaCli, "MissingLlamaCli", "missing_llama_cli"},
    {NodeDiagnosticCode::MissingLlamaTokenize, "MissingLlamaTokenize", "missing_llama_tokenize"},
    {NodeDiagnosticCode::InvalidControlPlaneUrl, "InvalidControlPlaneUrl", "invalid_control_plane_url"},
    {NodeDiagnosticCode::ControlPlaneUnreachable, "ControlPlaneUnreachable", "control_plane_unreachable"},
    {NodeDiagnosticCode::ControlPlaneTlsPinMismatch, "ControlPlaneTlsPinMismatch", "control_plane_tls_pin_mismatch"},
    {NodeDiagnosticCode::NodeAuthFailed, "NodeAuthFailed", "node_auth_failed"},
    {NodeDiagnosticCode::HeartbeatReportFailed, "HeartbeatReportFailed", "heartbeat_report_failed"},
    {NodeDiagnosticCode::ManagedModelStageFailed, "ManagedModelStageFailed", "managed_model_stage_failed"},
    {NodeDiagnosticCode::ManagedModelInventoryFailed, "ManagedModelInventoryFailed", "managed_model_inventory_failed"},
    {NodeDiagnosticCode::RuntimePrepareFailed, "RuntimePrepareFailed", "runtime_prepare_failed"},
    {NodeDiagnosticCode::RuntimeExecuteFailed, "RuntimeExecuteFailed", "runtime_execute_failed"},
    {NodeDiagnosticCode::DiskPressure, "DiskPressure", "disk_pressure"},
    {NodeDiagnosticCode::MemoryPressure, "MemoryPressure", "memory_pressure"},
    {NodeDiagnosticCode::CpuSustainedSaturation, "CpuSustainedSaturation", "cpu_sustained_saturation"},
    {NodeDiagnosticCode::Other, "Other", "other"},
});

// The wire carries a name and not a rank, so ordering by gravity rests on the enum's declaration
// order and not on these strings.
constexpr auto kNodeDiagnosticSeverity = wire::enumeration<NodeDiagnosticSeverity>("NodeDiagnosticSeverity", {
    {NodeDiagnosticSeverity::Info, "Info", "info"},
    {NodeDiagnosticSeverity::Warning, "Warning", "warning"},
    {NodeDiagnosticSeverity::Error, "Error", "error"},
    {NodeDiagnosticSeverity::Critical, "Critical", "critical"},
});

// An issue's state is sent as text, so Resolved becomes "resolved" and not its numeric value.
constexpr auto kNodeDiagnosticState = wire::enumeration<NodeDiagnosticState>("NodeDiagnosticState", {
    {NodeDiagnosticState::Active, "Active", "active"},
    {NodeDiagnosticState::Resolved, "Resolved", "resolved"},
});

}  // namespace

ZARN_WIRE_ENUM_IMPL(NodeDiagnosticCode, kNodeDiagnosticCode)
ZARN_WIRE_ENUM_IMPL(NodeDiagnosticSeverity, kNodeDiagnosticSeverity)
ZARN_WIRE_ENUM_IMPL(NodeDiagnosticState, kNodeDiagnosticState)

}  // namespace zarn::models
