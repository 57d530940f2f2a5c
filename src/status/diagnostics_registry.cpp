/*
 * Applies each change to one State under the mutex and then calls sync_locked, which hands a fresh
 * snapshot to the status writer or, while a write batch is alive, just marks the state as
 * unwritten. Raising and resolving build their map key with the same function, so equal code and
 * target meet at the same issue. Texts are cut before they are stored, and the event and resolved
 * lists are shortened after each append. The helpers ending in _locked, and snapshot_of, take no
 * lock themselves and rely on the caller holding it.
 */
#include "src/status/diagnostics_registry.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "src/status/diagnostic_text.hpp"
#include "src/status/status_writer.hpp"

namespace zarn::status {
namespace {

using models::NodeDiagnosticCode;
using models::NodeDiagnosticIssue;
using models::NodeDiagnosticState;

// The code's variant name, a colon and the target; an absent and an empty target agree.
std::string issue_key(NodeDiagnosticCode code, std::optional<std::string_view> target) {
  const std::string_view name = models::variant_name(code);
  const std::string_view tail = target.value_or("");
  std::string key;
  key.reserve(name.size() + 1 + tail.size());
  // The colon is there even without a target, so an issue with no target has a key of its own
  // beside those of the same code that name one.
  return key.append(name).append(1, ':').append(tail);
}

// An absent text stays absent, while an empty one stays present and empty.
std::optional<std::string> sanitize_optional(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return sanitize_text(*text, limit);
}

// The first entries in key order, each key and value cut; keys that become equal after the
// cut keep the later entry.
std::map<std::string, std::string> sanitize_evidence(const std::map<std::string, std::string>& evidence) {
  std::map<std::string, std::string> kept;
  std::size_t taken = 0;
  for (const auto& [key, value] : evidence) {
    // Counts the entries read, not those kept, so keys that merge after the cut can leave fewer
    // than the limit.
    if (taken++ == kEvidenceEntryLimit) break;
    kept[sanitize_text(key, kEvidenceKeyLimit)] = sanitize_text(value, kEvidenceValueLimit);
  }
  return kept;
}

// Drops from the front, where the oldest items are: 26 items with limit 25 lose the first. Without
// the size test, a shorter list would have the erase range end before its beginning.
template <class T>
void keep_last(std::vector<T>& items, std::size_t limit) {
  if (items.size() > limit) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(limit));
}

// The last `limit` items, newest first.
template <class T>
std::vector<T> newest_first(const std::vector<T>& items, std::size_t limit) {
  const std::size_t count = std::min(items.size(), limit);
  // Walks backwards from the end: {1, 2, 3} with limit 2 gives {3, 2}.
  return std::vector<T>(items.rbegin(), items.rbegin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

AgentDiagnosticsRegistry::AgentDiagnosticsRegistry(std::shared_ptr<AgentStatusWriter> status_writer)
    : status_writer_(std::move(status_writer)) {}

void AgentDiagnosticsRegistry::upsert_issue(NodeDiagnosticCode code, models::NodeDiagnosticSeverity severity,
                                            std::string_view title, std::string_view operator_message,
                                            DiagnosticIssueDetails details) {
  PoisoningMutex::Guard guard(mutex_);
  const std::string key = issue_key(code, details.target);
  const UtcTime now = UtcTime::now();
  std::string clean_title = sanitize_text(title, kTitleLimit);
  std::string clean_message = sanitize_text(operator_message, kOperatorMessageLimit);
  std::optional<std::string> clean_detail = sanitize_optional(details.technical_detail, kTechnicalDetailLimit);
  std::map<std::string, std::string> clean_evidence = sanitize_evidence(details.evidence);

  if (const auto found = state_.active_issues.find(key); found != state_.active_issues.end()) {
    // What the caller describes is replaced as a whole, evidence and suggested actions included,
    // not merged. first_seen_at is left alone, so the issue keeps its age.
    NodeDiagnosticIssue& issue = found->second;
    issue.severity = severity;
    issue.title = std::move(clean_title);
    issue.operator_message = std::move(clean_message);
    issue.technical_detail = std::move(clean_detail);
    issue.evidence = std::move(clean_evidence);
    issue.suggested_actions = std::move(details.suggested_actions);
    issue.state = NodeDiagnosticState::Active;
    issue.last_seen_at = now;
    // Stops at the largest 32-bit value instead of wrapping to 0.
    if (issue.occurrence_count < std::numeric_limits<std::uint32_t>::max()) ++issue.occurrence_count;
  } else {
    NodeDiagnosticIssue issue{
        .code = code,
        .severity = severity,
        .state = NodeDiagnosticState::Active,
        .title = std::move(clean_title),
        .operator_message = std::move(clean_message),
        .technical_detail = std::move(clean_detail),
        .evidence = std::move(clean_evidence),
        .target = details.target,
        .first_seen_at = now,
        .last_seen_at = now,
        .occurrence_count = 1,
        .suggested_actions = std::move(details.suggested_actions),
    };
    // Must come before the issue is moved into the map, because the event copies its message and
    // target.
    push_event_locked(state_, "diagnostic_raised", issue.operator_message, code, std::nullopt, severity, issue.target);
    state_.active_issues.emplace(key, std::move(issue));
  }
  sync_locked(state_);
}

void AgentDiagnosticsRegistry::resolve_issue(NodeDiagnosticCode code, std::optional<std::string_view> target,
                                             std::string_view resolution_message) {
  PoisoningMutex::Guard guard(mutex_);
  // Every heartbeat resolves the issues it did not find, nearly always with none active.
  if (state_.active_issues.empty()) return;
  const auto found = state_.active_issues.find(issue_key(code, target));
  if (found == state_.active_issues.end()) return;
  // Taken out before the erase, which destroys the map's entry and makes `found` unusable.
  NodeDiagnosticIssue issue = std::move(found->second);
  state_.active_issues.erase(found);
  issue.state = NodeDiagnosticState::Resolved;
  // In the resolved history, last_seen_at is therefore the time of the resolution.
  issue.last_seen_at = UtcTime::now();
  push_event_locked(state_, "diagnostic_resolved", resolution_message, issue.code, std::nullopt, issue.severity,
                    issue.target);
  state_.resolved_issues.push_back(std::move(issue));
  keep_last(state_.resolved_issues, kResolvedIssueLimit);
  sync_locked(state_);
}

models::NodeDiagnosticSnapshot AgentDiagnosticsRegistry::snapshot() const {
  PoisoningMutex::Guard guard(mutex_);
  return snapshot_of(state_);
}

models::NodeDiagnosticSnapshot AgentDiagnosticsRegistry::snapshot_of(const State& state) {
  models::NodeDiagnosticSnapshot snapshot{.schema_version = 1, .generated_at = UtcTime::now()};
  for (const auto& [key, issue] : state.active_issues) {
    // Issues come in key order, not by severity or age. With 30 active, the first 25 are reported
    // and the others stay active in the state.
    if (snapshot.active_issues.size() == kSnapshotActiveIssueLimit) break;
    snapshot.active_issues.push_back(issue);
  }
  snapshot.recent_resolved_issues = newest_first(state.resolved_issues, kResolvedIssueLimit);
  snapshot.recent_events = newest_first(state.events, kEventLimit);
  return snapshot;
}

// `kind` and `message` are cut to their limits here, while `target` is stored as given, so that it
// still matches the issue's own.
void AgentDiagnosticsRegistry::push_event_locked(State& state, std::string_view kind, std::string_view message,
                                                 std::optional<NodeDiagnosticCode> code,
                                                 std::optional<models::NodeOperatorActionKind> action_kind,
                                                 std::optional<models::NodeDiagnosticSeverity> severity,
                                                 std::optional<std::string> target) {
  state.events.push_back({
      .occurred_at = UtcTime::now(),
      .kind = sanitize_text(kind, kEventKindLimit),
      .message = sanitize_text(message, kEventMessageLimit),
      .diagnostic_code = code,
      .action_kind = action_kind,
      .severity = severity,
      .target = std::move(target),
  });
  keep_last(state.events, kEventLimit);
}

void AgentDiagnosticsRegistry::sync_locked(State& state) const {
  // The change is already in the state, so a flag is enough: the snapshot built when the batches
  // end includes it.
  if (state.write_batches > 0) {
    state.unwritten = true;
    return;
  }
  // Cleared before the attempt, so a failed write is not tried again until something else changes.
  state.unwritten = false;
  // The status file is the operator's mirror; the registry's own state is complete without it,
  // and the next change writes the file again.
  try {
    // An exception must not leave this function: an operation that fails under the lock makes
    // every later one throw, and a failed file write is no reason for that.
    status_writer_->update_diagnostics(snapshot_of(state), state.operator_actions.list());
  } catch (const std::exception&) {
  }
}

AgentDiagnosticsRegistry::StatusWriteBatch::StatusWriteBatch(AgentDiagnosticsRegistry& registry) : registry_(registry) {
  PoisoningMutex::Guard guard(registry_.mutex_);
  // A count rather than a flag lets batches overlap: with two alive, the end of the first writes
  // nothing.
  ++registry_.state_.write_batches;
}

AgentDiagnosticsRegistry::StatusWriteBatch::~StatusWriteBatch() {
  // Taking the lock can throw, and an exception leaving a destructor would end the program.
  try {
    PoisoningMutex::Guard guard(registry_.mutex_);
    // The count must drop before the call, since sync_locked would otherwise see a live batch and
    // only set the flag again. When nothing changed during the batch, no write happens.
    if (--registry_.state_.write_batches == 0 && registry_.state_.unwritten) registry_.sync_locked(registry_.state_);
  } catch (const std::exception&) {
    // A poisoned registry writes nothing more.
  }
}

}  // namespace zarn::status
