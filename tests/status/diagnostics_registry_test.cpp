// The diagnostics registry: issue keys, refresh and resolution, text limits, history limits,
// the snapshot's order and the mirror in the status file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/registry_fixture.hpp"

namespace zarn::status {
namespace {

using models::NodeDiagnosticCode;
using models::NodeDiagnosticSeverity;
using models::NodeDiagnosticState;
using models::NodeOperatorActionKind;
using testing::RegistryTest;

// An upsert with a known code and target replaces severity, texts, evidence and suggestions as a
// whole. The first-seen time survives and the count goes up by one.
TEST_F(RegistryTest, SecondUpsertRefreshesTheIssue) {
  // The optional fields are filled here so that the second call, which leaves them out, can be
  // seen to clear them.
  registry_->upsert_issue(NodeDiagnosticCode::DiskPressure, NodeDiagnosticSeverity::Warning, "first title",
                          "first message",
                          {.suggested_actions = {NodeOperatorActionKind::RerunPreflight},
                           .technical_detail = "first detail",
                           .evidence = {{"a", "1"}}});
  // This copy is taken before the refresh, because the times are compared with it afterwards.
  const auto first = only_active_issue();
  registry_->upsert_issue(NodeDiagnosticCode::DiskPressure, NodeDiagnosticSeverity::Critical, "second title",
                          "second message", {});

  const auto issue = only_active_issue();
  EXPECT_EQ(issue.occurrence_count, 2u);
  EXPECT_EQ(issue.severity, NodeDiagnosticSeverity::Critical);
  EXPECT_EQ(issue.title, "second title");
  EXPECT_EQ(issue.operator_message, "second message");
  EXPECT_EQ(issue.technical_detail, std::nullopt) << "a refresh without detail removes the old one";
  EXPECT_TRUE(issue.evidence.empty());
  EXPECT_TRUE(issue.suggested_actions.empty());
  EXPECT_EQ(issue.first_seen_at, first.first_seen_at);
  // Not strictly greater: the clock may show the same time for two calls in quick succession.
  EXPECT_GE(issue.last_seen_at, first.last_seen_at);

  const auto events = registry_->snapshot().recent_events;
  ASSERT_EQ(events.size(), 1u) << "a refresh records no event";
  EXPECT_EQ(events[0].kind, "diagnostic_raised");
  EXPECT_EQ(events[0].message, "first message");
  EXPECT_EQ(events[0].diagnostic_code, NodeDiagnosticCode::DiskPressure);
  // The event is a record of the raise and keeps its severity and message, even though the issue
  // itself is Critical by now. A rise in severity is therefore visible in the issue but not among
  // the events.
  EXPECT_EQ(events[0].severity, NodeDiagnosticSeverity::Warning);
  EXPECT_EQ(events[0].action_kind, std::nullopt);
}

// Code and target together form the key. A missing target and an empty one are the same key, but
// the issue still stores whichever form it was raised with.
TEST_F(RegistryTest, TargetsSeparateIssuesAndEmptyEqualsAbsent) {
  const auto raise = [&](std::optional<std::string> target) {
    registry_->upsert_issue(NodeDiagnosticCode::ManagedModelStageFailed, NodeDiagnosticSeverity::Error, "t", "m",
                            {.target = target});
  };
  raise("action:1");
  raise("action:2");
  EXPECT_EQ(registry_->snapshot().active_issues.size(), 2u);

  raise(std::nullopt);
  // The pairs are crossed: an issue raised without a target is resolved with an empty one, then
  // the reverse. If the two forms were different keys, both calls would find nothing and the
  // issues would stay active.
  registry_->resolve_issue(NodeDiagnosticCode::ManagedModelStageFailed, "", "gone");
  raise("");
  registry_->resolve_issue(NodeDiagnosticCode::ManagedModelStageFailed, std::nullopt, "gone");
  const auto snapshot = registry_->snapshot();
  // The two issues with real targets are untouched by resolutions that name no target.
  EXPECT_EQ(snapshot.active_issues.size(), 2u);
  ASSERT_EQ(snapshot.recent_resolved_issues.size(), 2u);
  // The newest resolution comes first, so index 0 is the issue raised with the empty string.
  EXPECT_EQ(snapshot.recent_resolved_issues[0].target, "") << "the stored target is kept as given";
  EXPECT_EQ(snapshot.recent_resolved_issues[1].target, std::nullopt);
}

TEST_F(RegistryTest, TextsAreCleanedButTheTargetIsNot) {
  const std::string long_target(500, 't');
  std::map<std::string, std::string> evidence;
  // Ten one-letter keys, inserted backwards. The map sorts them, so the insertion order has no
  // influence on which entries are kept.
  for (char c = 'j'; c >= 'a'; --c) evidence[std::string(1, c)] = std::string(300, c);
  // This key and the next differ only beyond the 64th character, where "a" sorts before "z". After
  // the cut they are equal, and the one from the next line is stored last.
  evidence[std::string(70, 'a')] = "cut key, first";  // sorts after "a", before "b"
  evidence[std::string(64, 'a') + "zz"] = "cut key, later";
  // The texts are one character over their limits of 120, 240 and 400. The title's two leading
  // spaces are trimmed first and do not use up any of its 120.
  registry_->upsert_issue(NodeDiagnosticCode::Other, NodeDiagnosticSeverity::Error, "  " + std::string(121, 'x'),
                          std::string(241, 'm'),
                          {.technical_detail = std::string(401, 'd'), .target = long_target, .evidence = evidence});
  const auto issue = only_active_issue();
  EXPECT_EQ(issue.title, std::string(120, 'x') + "...");
  EXPECT_EQ(issue.operator_message, std::string(240, 'm') + "...");
  EXPECT_EQ(issue.technical_detail, std::string(401 - 1, 'd') + "...");
  // The target belongs to the key. Cutting it could merge issues whose long targets differ only
  // near the end.
  EXPECT_EQ(issue.target, long_target);

  // The 8 smallest keys: "a", the two long "a..." keys (which collide once cut; the later
  // one wins), then "b" to "f".
  const std::string cut_key = std::string(64, 'a') + "...";
  // Of the 12 entries given, 8 are chosen before their keys are cut. The collision then leaves 7,
  // and "g" does not move up to fill the gap. The values of 300 characters are cut to 240 plus the
  // dots.
  const std::map<std::string, std::string> expected = {
      {"a", std::string(240, 'a') + "..."}, {cut_key, "cut key, later"},          {"b", std::string(240, 'b') + "..."},
      {"c", std::string(240, 'c') + "..."}, {"d", std::string(240, 'd') + "..."}, {"e", std::string(240, 'e') + "..."},
      {"f", std::string(240, 'f') + "..."},
  };
  EXPECT_EQ(issue.evidence, expected);

  // The same long target is passed again so that this refreshes the one issue; another target
  // would leave two active. A message of blanks becomes empty and does not keep the old text.
  registry_->upsert_issue(NodeDiagnosticCode::Other, NodeDiagnosticSeverity::Error, std::string(120, 'y'), "   ",
                          {.target = long_target});
  EXPECT_EQ(only_active_issue().title, std::string(120, 'y')) << "exactly at the limit: unchanged";
  EXPECT_EQ(only_active_issue().operator_message, "");
}

TEST_F(RegistryTest, ResolutionKeepsTheIssueAndRecordsTheMessage) {
  registry_->upsert_issue(NodeDiagnosticCode::MemoryPressure, NodeDiagnosticSeverity::Critical, "title", "message",
                          {.technical_detail = "detail", .evidence = {{"k", "v"}}});
  // Raised twice so that the count is 2, which the comparison below can then show to survive the
  // resolution.
  registry_->upsert_issue(NodeDiagnosticCode::MemoryPressure, NodeDiagnosticSeverity::Critical, "title", "message",
                          {.technical_detail = "detail", .evidence = {{"k", "v"}}});
  const auto active = only_active_issue();
  registry_->resolve_issue(NodeDiagnosticCode::MemoryPressure, std::nullopt, "back to normal");

  const auto snapshot = registry_->snapshot();
  EXPECT_TRUE(snapshot.active_issues.empty());
  ASSERT_EQ(snapshot.recent_resolved_issues.size(), 1u);
  auto resolved = snapshot.recent_resolved_issues[0];
  EXPECT_EQ(resolved.state, NodeDiagnosticState::Resolved);
  EXPECT_GE(resolved.last_seen_at, active.last_seen_at);
  // Undoes the two fields that a resolution changes. The comparison of whole issues then covers
  // the remaining fields without naming them.
  resolved.state = NodeDiagnosticState::Active;
  resolved.last_seen_at = active.last_seen_at;
  EXPECT_EQ(resolved, active) << "everything else stays as it was while active";

  ASSERT_EQ(snapshot.recent_events.size(), 2u);
  EXPECT_EQ(snapshot.recent_events[0].kind, "diagnostic_resolved");
  EXPECT_EQ(snapshot.recent_events[0].message, "back to normal");
  // The resolving call passes no severity, so the event takes it from the issue that ended.
  EXPECT_EQ(snapshot.recent_events[0].severity, NodeDiagnosticSeverity::Critical);
  EXPECT_EQ(snapshot.recent_events[0].diagnostic_code, NodeDiagnosticCode::MemoryPressure);

  // A later raise of the same key is a new issue; the old copy stays in the history.
  registry_->upsert_issue(NodeDiagnosticCode::MemoryPressure, NodeDiagnosticSeverity::Warning, "again", "m", {});
  EXPECT_EQ(only_active_issue().occurrence_count, 1u);
  EXPECT_EQ(registry_->snapshot().recent_resolved_issues.size(), 1u);
}

// Neither call matches a key: the first has another code, the second the right code with a target
// that was never raised.
TEST_F(RegistryTest, ResolvingWhatIsNotActiveChangesNothing) {
  registry_->upsert_issue(NodeDiagnosticCode::DiskPressure, NodeDiagnosticSeverity::Warning, "t", "m", {});
  const std::string before = status_text();
  registry_->resolve_issue(NodeDiagnosticCode::MemoryPressure, std::nullopt, "nothing to resolve");
  registry_->resolve_issue(NodeDiagnosticCode::DiskPressure, "some-target", "nothing to resolve");
  EXPECT_EQ(status_text(), before) << "not even the file's time stamp moves";
  EXPECT_EQ(registry_->snapshot().recent_events.size(), 1u);
}

// Targets are raised from "29" down to "00" while the messages count up, so key order and time
// order run against each other and cannot be confused.
TEST_F(RegistryTest, HistoryLimitsAndSnapshotOrder) {
  for (int i = 0; i < 30; ++i) {
    registry_->upsert_issue(NodeDiagnosticCode::Other, NodeDiagnosticSeverity::Warning, "t", fmt::format("raised {}", i),
                            {.target = fmt::format("{:02}", 29 - i)});
  }
  auto snapshot = registry_->snapshot();
  EXPECT_EQ(snapshot.schema_version, 1u);
  // The limit of 25 applies to the snapshot, not to what the registry holds: the issues "25" to
  // "29" are still active, as the resolutions below show.
  ASSERT_EQ(snapshot.active_issues.size(), 25u);
  EXPECT_EQ(snapshot.active_issues.front().target, "00") << "key order, not insertion order";
  EXPECT_EQ(snapshot.active_issues.back().target, "24");

  // Resolves "00" to "25". The last of these was not in the snapshot above but is found all the
  // same, and "26" to "29" remain.
  for (int i = 0; i < 26; ++i) {
    registry_->resolve_issue(NodeDiagnosticCode::Other, fmt::format("{:02}", i), fmt::format("resolved {}", i));
  }
  snapshot = registry_->snapshot();
  EXPECT_EQ(snapshot.active_issues.size(), 4u);
  ASSERT_EQ(snapshot.recent_resolved_issues.size(), 25u);
  EXPECT_EQ(snapshot.recent_resolved_issues.front().target, "25") << "newest first";
  EXPECT_EQ(snapshot.recent_resolved_issues.back().target, "01") << "the 26th resolution dropped the oldest";
  // 30 raises and 26 resolutions make 56 events. The six oldest, "raised 0" to "raised 5", are
  // dropped, which leaves "raised 6" at the back.
  ASSERT_EQ(snapshot.recent_events.size(), 50u) << "56 events, the last 50 kept";
  EXPECT_EQ(snapshot.recent_events.front().message, "resolved 25");
  EXPECT_EQ(snapshot.recent_events.back().message, "raised 6");
}

TEST_F(RegistryTest, EveryChangeIsMirroredIntoTheStatusFile) {
  registry_->upsert_issue(NodeDiagnosticCode::NodeAuthFailed, NodeDiagnosticSeverity::Critical, "auth", "failed", {});
  nlohmann::json file = status_file();
  // The diagnostics are one part of the status file; writing them must keep the fields beside
  // them.
  EXPECT_EQ(file["installation_id"], "install-1");
  ASSERT_EQ(file["diagnostics"]["active_issues"].size(), 1u);
  EXPECT_EQ(file["diagnostics"]["active_issues"][0]["code"], "node_auth_failed");
  EXPECT_EQ(file["diagnostics"]["recent_events"][0]["kind"], "diagnostic_raised");

  registry_->resolve_issue(NodeDiagnosticCode::NodeAuthFailed, std::nullopt, "recovered");
  // The file is read again because the first parse is only a copy from before the resolution.
  file = status_file();
  EXPECT_TRUE(file["diagnostics"]["active_issues"].empty());
  EXPECT_EQ(file["diagnostics"]["recent_resolved_issues"][0]["state"], "resolved");
  EXPECT_EQ(file["diagnostics"]["recent_events"][0]["message"], "recovered");
}

// An ordinary release leaves the mutex usable, as the second guard shows by getting in. Only a
// guard destroyed while an exception unwinds poisons it.
TEST(PoisoningMutex, AHolderLeavingByAnExceptionPoisonsItForGood) {
  PoisoningMutex mutex("registry lock poisoned");
  { PoisoningMutex::Guard guard(mutex); }
  EXPECT_THROW(
      {
        PoisoningMutex::Guard guard(mutex);
        throw std::runtime_error("failed while holding the lock");
      },
      std::runtime_error);
  // Two attempts, since the first refusal must not clear the poison. The refusal is a logic_error,
  // which sets it apart from the runtime_error thrown by the holder.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      PoisoningMutex::Guard guard(mutex);
      ADD_FAILURE() << "taken while poisoned";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "registry lock poisoned");
    }
  }
}

}  // namespace
}  // namespace zarn::status
