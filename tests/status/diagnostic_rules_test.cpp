// The diagnostic rules: host telemetry (memory, disk, CPU), transport failures, managed-model
// action outcomes, each as a table of observations and outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/registry_fixture.hpp"

namespace zarn::status {
namespace {

using models::NodeDiagnosticCode;
using models::NodeDiagnosticIssue;
using models::NodeDiagnosticSeverity;
using models::NodeHostTelemetry;
using models::NodeModelActionState;
using models::NodeModelActionUpdate;
using models::NodeOperatorActionKind;
using models::PressureLevel;
using testing::RegistryTest;

// What a rule left for one code: the active issue, or none when it is not active.
std::optional<NodeDiagnosticIssue> active(const AgentDiagnosticsRegistry& registry, NodeDiagnosticCode code) {
  for (const auto& issue : registry.snapshot().active_issues) {
    // Matches on the code alone and ignores the target, so with several active issues of one code
    // the first in the snapshot's order is returned. The tests here keep at most one issue per
    // code, which makes that answer unambiguous.
    if (issue.code == code) return issue;
  }
  return std::nullopt;
}

// A calm sample: nothing for any host rule to raise.
NodeHostTelemetry calm() {
  // Uses 10 of 100 bytes, a ratio of 0.10, with an empty queue and a load below even a cap of 1.
  // Unknown I/O pressure counts as nothing to report. The tests change only the fields of one rule
  // in this sample, so the other rules stay quiet.
  return {.loadavg_1m = 0.5f, .memory_pressure = PressureLevel::Nominal, .io_pressure = PressureLevel::Unknown,
          .queue_saturation = 0.0f, .disk_total_bytes = 100, .disk_free_bytes = 90};
}

// The three samples go to one registry, so the issue is raised, then refreshed, then resolved.
// Their order matters: the count of 2 and the final event depend on the samples before them.
TEST_F(RegistryTest, MemoryRuleFollowsThePressureLevel) {
  NodeHostTelemetry t = calm();
  t.memory_pressure = PressureLevel::Warning;
  // The second argument is the concurrency cap that the CPU rule compares with the load. The
  // memory rule's outcome does not turn on it, and at 4 the calm load of 0.5 raises nothing.
  registry_->record_host_telemetry(t, 4);
  auto issue = active(*registry_, NodeDiagnosticCode::MemoryPressure);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->severity, NodeDiagnosticSeverity::Warning);
  EXPECT_EQ(issue->title, "Memory pressure is elevated");
  EXPECT_EQ(issue->operator_message, "The machine is under memory pressure and may become unstable.");
  EXPECT_EQ(issue->technical_detail, "memory pressure reported as Warning");
  // A host rule leaves the target empty, so repeated samples share one key and refresh one issue.
  EXPECT_EQ(issue->target, std::nullopt);

  t.memory_pressure = PressureLevel::Critical;
  registry_->record_host_telemetry(t, 4);
  issue = active(*registry_, NodeDiagnosticCode::MemoryPressure);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->severity, NodeDiagnosticSeverity::Critical);
  // A count of 2 shows that the change of severity refreshed the Warning issue instead of opening
  // a second one beside it.
  EXPECT_EQ(issue->occurrence_count, 2u);
  EXPECT_EQ(issue->technical_detail, "memory pressure reported as Critical");

  // A level that is no longer known resolves the issue just as a normal one would: the rule does
  // not hold on to the last bad reading.
  t.memory_pressure = PressureLevel::Unknown;
  registry_->record_host_telemetry(t, 4);
  EXPECT_FALSE(active(*registry_, NodeDiagnosticCode::MemoryPressure));
  const auto snapshot = registry_->snapshot();
  ASSERT_EQ(snapshot.recent_resolved_issues.size(), 1u);
  // Events are listed newest first, so the front one is the resolution and the raise lies behind
  // it.
  EXPECT_EQ(snapshot.recent_events.front().message, "Memory pressure returned to normal.");
}

// A row is judged by the used share, (total - free) / total, and by the I/O pressure, and either
// is enough to raise the issue. The rows run in order on one registry, so a resolved row also has
// to clear what an earlier row left active.
TEST_F(RegistryTest, DiskRuleJudgesUsageAndIoPressure) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> free;
    PressureLevel io;
    std::optional<NodeDiagnosticSeverity> severity;  // none: resolved
    std::string detail;
  };
  // Both limits are inclusive: 25 free of 100 gives 0.75 and a Warning, 10 free gives 0.90 and
  // Critical, while 26 free gives 0.74 and resolves. Without a total and a free value, or with a
  // total of 0, no usage can be computed; the ratio then prints as 0.00 and the I/O pressure alone
  // decides.
  const std::vector<Case> cases = {
      {100, 25, PressureLevel::Nominal, NodeDiagnosticSeverity::Warning, "disk usage ratio: 0.75"},
      {100, 10, PressureLevel::Nominal, NodeDiagnosticSeverity::Critical, "disk usage ratio: 0.90"},
      {100, 26, PressureLevel::Nominal, std::nullopt, ""},
      {std::nullopt, std::nullopt, PressureLevel::Warning, NodeDiagnosticSeverity::Warning, "disk usage ratio: 0.00"},
      {std::nullopt, std::nullopt, PressureLevel::Critical, NodeDiagnosticSeverity::Critical, "disk usage ratio: 0.00"},
      {100, std::nullopt, PressureLevel::Nominal, std::nullopt, ""},
      {0, 0, PressureLevel::Nominal, std::nullopt, ""},
      // More free than total (a racy reading) is no usage at all, not a negative one.
      {100, 150, PressureLevel::Nominal, std::nullopt, ""},
      {100, 150, PressureLevel::Warning, NodeDiagnosticSeverity::Warning, "disk usage ratio: 0.00"},
      {100, 0, PressureLevel::Unknown, NodeDiagnosticSeverity::Critical, "disk usage ratio: 1.00"},
  };
  for (const Case& c : cases) {
    NodeHostTelemetry t = calm();
    t.disk_total_bytes = c.total;
    t.disk_free_bytes = c.free;
    t.io_pressure = c.io;
    registry_->record_host_telemetry(t, 4);
    const auto issue = active(*registry_, NodeDiagnosticCode::DiskPressure);
    // The expected detail doubles as the failure label. Resolved rows have none, so they get a
    // word of their own.
    const std::string label = c.detail.empty() ? "resolved" : c.detail;
    // This has to be an ASSERT: once it holds, the issue and the expected severity are both
    // present or both absent, so the check on the issue below also guards the dereference of the
    // severity.
    ASSERT_EQ(issue.has_value(), c.severity.has_value()) << label;
    if (!issue) continue;
    EXPECT_EQ(issue->severity, *c.severity) << label;
    EXPECT_EQ(issue->technical_detail, c.detail);
    // Title and message follow the severity, not the reading that caused it. The row with I/O
    // Warning and a ratio of 0.00 still says that the disk pressure is elevated.
    const bool critical = *c.severity == NodeDiagnosticSeverity::Critical;
    EXPECT_EQ(issue->title, critical ? "Disk pressure is critical" : "Disk pressure is elevated");
    EXPECT_EQ(issue->operator_message, critical ? "The disk is almost full or I/O pressure is critical."
                                                : "The disk is getting full or I/O pressure is elevated.");
  }
}

// Of 100 bytes, 20 free is a ratio of 0.80 and a Warning, 5 free is 0.95 and Critical, and 50 free
// is 0.50, which resolves the issue.
TEST_F(RegistryTest, DiskMovingFromWarningToCriticalKeepsOneIssue) {
  NodeHostTelemetry t = calm();
  t.disk_free_bytes = 20;
  registry_->record_host_telemetry(t, 4);
  t.disk_free_bytes = 5;
  registry_->record_host_telemetry(t, 4);
  const auto issue = active(*registry_, NodeDiagnosticCode::DiskPressure);
  ASSERT_TRUE(issue);
  // The severity is not part of the issue's key, so crossing the second limit counts as another
  // occurrence of the same issue.
  EXPECT_EQ(issue->occurrence_count, 2u);
  EXPECT_EQ(issue->severity, NodeDiagnosticSeverity::Critical);
  t.disk_free_bytes = 50;
  registry_->record_host_telemetry(t, 4);
  EXPECT_EQ(registry_->snapshot().recent_events.front().message, "Disk pressure returned to normal.");
}

// The issue is raised when the load reaches the cap or the queue saturation reaches 1.0, and
// either one suffices. With a cap of 4, a load of 4.0 raises it and 3.9 does not; with a cap of 2,
// a load of 0.1 still raises it once the queue is at 1.0.
TEST_F(RegistryTest, CpuRuleJudgesQueueAndLoadAgainstTheCap) {
  struct Case {
    std::uint16_t cap;
    float load;
    std::optional<float> queue;
    std::string detail;  // empty: resolved
  };
  // Raised and resolved rows alternate on purpose. An event is recorded only when an active issue
  // ends, so a resolved row needs a raised one before it to produce the event that the loop looks
  // for. A missing queue reading is printed as 0.00 and does not raise the issue by itself.
  const std::vector<Case> cases = {
      {4, 4.0f, std::nullopt, "loadavg_1m=4.00, queue_saturation=0.00"},
      {4, 3.9f, 0.5f, ""},
      {0, 1.0f, std::nullopt, "loadavg_1m=1.00, queue_saturation=0.00"},  // a cap of 0 counts as 1
      {0, 0.99f, std::nullopt, ""},
      {2, 0.1f, 1.0f, "loadavg_1m=0.10, queue_saturation=1.00"},
      {2, 0.1f, 0.99f, ""},
      {8, 0.0f, 1.5f, "loadavg_1m=0.00, queue_saturation=1.50"},
  };
  for (const Case& c : cases) {
    NodeHostTelemetry t = calm();
    t.loadavg_1m = c.load;
    t.queue_saturation = c.queue;
    registry_->record_host_telemetry(t, c.cap);
    const auto issue = active(*registry_, NodeDiagnosticCode::CpuSustainedSaturation);
    ASSERT_EQ(issue.has_value(), !c.detail.empty()) << c.cap << " " << c.load;
    if (!issue) {
      // The newest event must be the resolution of the issue that the previous row raised.
      EXPECT_EQ(registry_->snapshot().recent_events.front().message, "CPU saturation returned to normal.");
      continue;
    }
    EXPECT_EQ(issue->technical_detail, c.detail);
    // This rule has no Critical step in the table: a queue at 1.5 is still a Warning.
    EXPECT_EQ(issue->severity, NodeDiagnosticSeverity::Warning);
    EXPECT_EQ(issue->title, "CPU saturation is sustained");
    EXPECT_EQ(issue->operator_message, "The machine is running at or above its configured concurrency.");
  }
}

// A cap of 1 is the tightest one, since 0 counts as 1, and the load of 0.5 still stays under it.
TEST_F(RegistryTest, CalmSampleRaisesNothing) {
  registry_->record_host_telemetry(calm(), 1);
  EXPECT_TRUE(registry_->snapshot().active_issues.empty());
  // The first sample resolves nothing, as no issue was active, so the rules must not report a
  // return to normal either.
  EXPECT_TRUE(registry_->snapshot().recent_events.empty());
}

// The failure text alone picks the code. The rows share one registry, and issues of the two codes
// live side by side without resolving each other.
TEST_F(RegistryTest, TransportRuleTellsCertificateTroubleApart) {
  struct Case {
    std::string failure;
    NodeDiagnosticCode code;
  };
  // The third row is a pin mismatch without the word certificate, and the last has that word but
  // is an answer with status 503, so it counts as unreachable. The word by itself therefore does
  // not decide.
  const std::vector<Case> cases = {
      {"failed to send heartbeat: request to https://cp.example/v1 failed: Connection refused",
       NodeDiagnosticCode::ControlPlaneUnreachable},
      {"request failed: SSL peer certificate has expired", NodeDiagnosticCode::ControlPlaneTlsPinMismatch},
      {"leaf digest did not match any configured pin", NodeDiagnosticCode::ControlPlaneTlsPinMismatch},
      {"request to https://cp.example failed with 503: Certificate store busy", NodeDiagnosticCode::ControlPlaneUnreachable},
  };
  for (const Case& c : cases) {
    registry_->record_transport_failure(c.failure);
    const auto issue = active(*registry_, c.code);
    ASSERT_TRUE(issue) << c.failure;
    EXPECT_EQ(issue->technical_detail, c.failure);
    // The same text is stored twice, as the detail and as evidence under "error". The rows are
    // short enough for both to stay uncut.
    EXPECT_EQ(issue->evidence, (std::map<std::string, std::string>{{"error", c.failure}}));
    EXPECT_EQ(issue->severity, NodeDiagnosticSeverity::Error);
    EXPECT_EQ(issue->title, "Control plane communication failed");
    EXPECT_EQ(issue->operator_message, c.code == NodeDiagnosticCode::ControlPlaneUnreachable
                                           ? "The agent could not reach the control plane."
                                           : "The control plane TLS certificate did not match the configured pin.");
  }
  // 500 characters exceed both text limits, and the text has no sign of certificate trouble, so it
  // lands on the unreachable code.
  const std::string long_failure(500, 'e');
  registry_->record_transport_failure(long_failure);
  const auto issue = active(*registry_, NodeDiagnosticCode::ControlPlaneUnreachable);
  // The first and last rows already raised this code, so the long failure is its third occurrence.
  // The two pin mismatches were counted on their own issue.
  EXPECT_EQ(issue->occurrence_count, 3u);
  // One input meets two limits: the detail keeps 400 characters and the evidence value 240, and
  // the three dots come on top of that.
  EXPECT_EQ(issue->technical_detail, std::string(400, 'e') + "...");
  EXPECT_EQ(issue->evidence.at("error"), std::string(240, 'e') + "...");
}

TEST_F(RegistryTest, ModelActionRuleFollowsEachAction) {
  const Uuid failing = Uuid::random_v4();
  const Uuid other = Uuid::random_v4();
  // The action's id is part of the target and so of the issue's key. Failures of different actions
  // stay separate, and only an update with the same id can refresh or resolve this one.
  const std::string target = "action:" + failing.to_string();
  registry_->record_model_action_updates({
      {.action_id = failing, .state = NodeModelActionState::Failed, .message = "staging", .failure = "sha256 mismatch"},
      {.action_id = other, .state = NodeModelActionState::Running, .message = "downloading"},
  });
  auto snapshot = registry_->snapshot();
  // The running action in the same batch raises nothing, so just the failed one is left.
  ASSERT_EQ(snapshot.active_issues.size(), 1u);
  const NodeDiagnosticIssue issue = snapshot.active_issues[0];
  EXPECT_EQ(issue.code, NodeDiagnosticCode::ManagedModelStageFailed);
  EXPECT_EQ(issue.target, target);
  EXPECT_EQ(issue.severity, NodeDiagnosticSeverity::Error);
  EXPECT_EQ(issue.title, "Managed model action failed");
  EXPECT_EQ(issue.operator_message, "A managed model action failed on this operator.");
  EXPECT_EQ(issue.technical_detail, "sha256 mismatch") << "the failure wins over the message";
  EXPECT_EQ(issue.evidence,
            (std::map<std::string, std::string>{{"action_id", failing.to_string()}, {"detail", "sha256 mismatch"}}));
  EXPECT_EQ(issue.suggested_actions, std::vector{NodeOperatorActionKind::RefreshModelInventory});

  // A retry that fails again refreshes the same issue, now with only a message.
  registry_->record_model_action_updates({{.action_id = failing, .state = NodeModelActionState::Failed, .message = "m"}});
  EXPECT_EQ(active(*registry_, NodeDiagnosticCode::ManagedModelStageFailed)->occurrence_count, 2u);
  EXPECT_EQ(active(*registry_, NodeDiagnosticCode::ManagedModelStageFailed)->technical_detail, "m");
  // With neither a failure nor a message the issue stays active but loses its old detail, and the
  // evidence shrinks to the action's id.
  registry_->record_model_action_updates({{.action_id = failing, .state = NodeModelActionState::Failed}});
  EXPECT_EQ(active(*registry_, NodeDiagnosticCode::ManagedModelStageFailed)->technical_detail, std::nullopt);
  EXPECT_EQ(active(*registry_, NodeDiagnosticCode::ManagedModelStageFailed)->evidence.size(), 1u);

  // Completing an action that never failed touches nothing, not even the file.
  const std::string before = status_text();
  // The other action has no active issue, so none of these four states has anything to resolve.
  // Comparing the whole text of the file would reveal even a rewrite that only moved its time
  // stamp.
  registry_->record_model_action_updates({{.action_id = other, .state = NodeModelActionState::Completed},
                                          {.action_id = other, .state = NodeModelActionState::Deferred},
                                          {.action_id = other, .state = NodeModelActionState::Acknowledged},
                                          {.action_id = other, .state = NodeModelActionState::Queued}});
  EXPECT_EQ(status_text(), before);

  // Cancelling ends the issue too, although the action never completed: what counts is that it no
  // longer fails.
  registry_->record_model_action_updates({{.action_id = failing, .state = NodeModelActionState::Canceled}});
  snapshot = registry_->snapshot();
  EXPECT_TRUE(snapshot.active_issues.empty());
  EXPECT_EQ(snapshot.recent_events.front().message, "The managed model action is no longer failing.");
  // The event carries the target as well, which tells a reader which action recovered, since the
  // message names none.
  EXPECT_EQ(snapshot.recent_events.front().target, target);
}

}  // namespace
}  // namespace zarn::status
