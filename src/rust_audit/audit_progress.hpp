#pragma once
// The audit's progress as the control plane sees it: a sequence of fixed stages. Each stage goes
// out as one progress update whose output hash chain is the stage id (the 64-bit FNV-1a hash of
// the stage text, 16 lower-case hex digits) and whose output byte count is the text's length;
// the texts themselves never leave the node.

#include <string>
#include <string_view>

#include "src/execution/progress_channel.hpp"

namespace zarn::rust_audit {

inline constexpr std::string_view kStagePreparingSandbox = "preparing sandbox";
inline constexpr std::string_view kStageRunningChecks = "running Rust checks";
inline constexpr std::string_view kStageDiagnosingCi = "diagnosing CI failure";
inline constexpr std::string_view kStageWorkerRepair = "asking Rust worker model for repair";
inline constexpr std::string_view kStageRerunningChecks = "rerunning Rust checks";
inline constexpr std::string_view kStageWorkerRepairTriage = "asking Rust worker model for repair triage";
inline constexpr std::string_view kStageReviewer = "asking Rust reviewer model";

// "preparing sandbox" gives "712cab5bf1f860dc".
std::string rust_audit_stage_id(std::string_view stage);

// Sends the stage's update; dropped when the job's progress reporter is gone.
void emit_rust_audit_progress(const execution::ProgressSender& progress, std::string_view stage);

}  // namespace zarn::rust_audit
