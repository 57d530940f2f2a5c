// The diagnostic rules: how telemetry samples, failed heartbeat exchanges and managed-model
// action outcomes become issues in the registry, and how they clear again.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "src/status/diagnostics_registry.hpp"

namespace zarn::status {
namespace {

using models::NodeDiagnosticCode;
using models::NodeDiagnosticSeverity;
using models::PressureLevel;

// The disk's used share, or 0 when the sample does not tell.
double disk_usage_ratio(const models::NodeHostTelemetry& t) {
  if (!t.disk_total_bytes || !t.disk_free_bytes || *t.disk_total_bytes == 0) return 0;
  const std::uint64_t total = *t.disk_total_bytes;
  const std::uint64_t free = *t.disk_free_bytes;
  return static_cast<double>(total > free ? total - free : 0) / static_cast<double>(total);
}

}  // namespace

void AgentDiagnosticsRegistry::record_host_telemetry(const models::NodeHostTelemetry& t, std::uint16_t max_concurrency) {
  // Memory.
  if (t.memory_pressure == PressureLevel::Warning || t.memory_pressure == PressureLevel::Critical) {
    upsert_issue(NodeDiagnosticCode::MemoryPressure,
                 t.memory_pressure == PressureLevel::Critical ? NodeDiagnosticSeverity::Critical
                                                              : NodeDiagnosticSeverity::Warning,
                 "Memory pressure is elevated", "The machine is under memory pressure and may become unstable.",
                 {.technical_detail = fmt::format("memory pressure reported as {}", models::variant_name(t.memory_pressure))});
  } else {
    resolve_issue(NodeDiagnosticCode::MemoryPressure, std::nullopt, "Memory pressure returned to normal.");
  }

  // Disk: the used share of the disk holding the model cache, or the I/O pressure level.
  const double ratio = disk_usage_ratio(t);
  // Formatted only for an issue: most heartbeats raise none, and formatting a float is most of the code
  // this rule would otherwise run at every beat.
  const auto disk_detail = [ratio] { return fmt::format("disk usage ratio: {:.2f}", ratio); };
  if (t.io_pressure == PressureLevel::Critical || ratio >= 0.9) {
    upsert_issue(NodeDiagnosticCode::DiskPressure, NodeDiagnosticSeverity::Critical, "Disk pressure is critical",
                 "The disk is almost full or I/O pressure is critical.", {.technical_detail = disk_detail()});
  } else if (t.io_pressure == PressureLevel::Warning || ratio >= 0.75) {
    upsert_issue(NodeDiagnosticCode::DiskPressure, NodeDiagnosticSeverity::Warning, "Disk pressure is elevated",
                 "The disk is getting full or I/O pressure is elevated.", {.technical_detail = disk_detail()});
  } else {
    resolve_issue(NodeDiagnosticCode::DiskPressure, std::nullopt, "Disk pressure returned to normal.");
  }

  // CPU: as many jobs as the cap allows, or a one-minute load at the cap. No history is kept;
  // the load average is the only smoothed input.
  const float cap = static_cast<float>(std::max<std::uint16_t>(max_concurrency, 1));
  const bool saturated = (t.queue_saturation && *t.queue_saturation >= 1.0f) || t.loadavg_1m >= cap;
  if (saturated) {
    upsert_issue(NodeDiagnosticCode::CpuSustainedSaturation, NodeDiagnosticSeverity::Warning,
                 "CPU saturation is sustained", "The machine is running at or above its configured concurrency.",
                 {.technical_detail = fmt::format("loadavg_1m={:.2f}, queue_saturation={:.2f}", t.loadavg_1m,
                                                  t.queue_saturation.value_or(0.0f))});
  } else {
    resolve_issue(NodeDiagnosticCode::CpuSustainedSaturation, std::nullopt, "CPU saturation returned to normal.");
  }
}

void AgentDiagnosticsRegistry::record_transport_failure(std::string_view failure) {
  // Any certificate trouble is reported as a pin mismatch: the operator's next step (check the
  // control plane's certificate against the configuration) is the same.
  const bool tls = failure.find("configured pin") != std::string_view::npos ||
                   failure.find("certificate") != std::string_view::npos;
  upsert_issue(tls ? NodeDiagnosticCode::ControlPlaneTlsPinMismatch : NodeDiagnosticCode::ControlPlaneUnreachable,
               NodeDiagnosticSeverity::Error, "Control plane communication failed",
               tls ? "The control plane TLS certificate did not match the configured pin."
                   : "The agent could not reach the control plane.",
               {.technical_detail = std::string(failure), .evidence = {{"error", std::string(failure)}}});
}

void AgentDiagnosticsRegistry::record_model_action_updates(const std::vector<models::NodeModelActionUpdate>& updates) {
  using models::NodeModelActionState;
  for (const models::NodeModelActionUpdate& update : updates) {
    const std::string target = "action:" + update.action_id.to_string();
    switch (update.state) {
      case NodeModelActionState::Completed:
      case NodeModelActionState::Canceled:
        resolve_issue(NodeDiagnosticCode::ManagedModelStageFailed, target,
                      "The managed model action is no longer failing.");
        break;
      case NodeModelActionState::Failed: {
        const std::optional<std::string> detail = update.failure ? update.failure : update.message;
        DiagnosticIssueDetails details{
            .suggested_actions = {models::NodeOperatorActionKind::RefreshModelInventory},
            .technical_detail = detail,
            .target = target,
            .evidence = {{"action_id", update.action_id.to_string()}},
        };
        if (detail) details.evidence.emplace("detail", *detail);
        upsert_issue(NodeDiagnosticCode::ManagedModelStageFailed, NodeDiagnosticSeverity::Error,
                     "Managed model action failed", "A managed model action failed on this operator.",
                     std::move(details));
        break;
      }
      case NodeModelActionState::Queued:
      case NodeModelActionState::Deferred:
      case NodeModelActionState::Acknowledged:
      case NodeModelActionState::Running:
        break;
    }
  }
}

}  // namespace zarn::status
