#pragma once
// AgentDiagnosticsRegistry: the node's memory of what is wrong with it. Active issues keyed
// by code and target, the last resolved issues, a rolling log of events, and the operator
// actions the control plane asked for with the progress updates still to be sent. Every
// change is mirrored into the status file; the snapshot goes out with every heartbeat.
//
//   upsert_issue(code, target)  --new key-->       active  (event "diagnostic_raised")
//                               --active key-->    active  (refreshed, count + 1, no event)
//   resolve_issue(code, target) --active key-->    resolved history (event "diagnostic_resolved")
//                               --unknown key-->   nothing (no event, no file write)
//
// Thread-safety: every public operation is safe to call from any thread. One blocking lock
// guards the whole state and is held from start to end of an operation, status-file write
// included (unless a StatusWriteBatch holds the writes back), so changes reach the file in the
// order they were made; nothing under it waits on
// the task scheduler. Lock order: the registry's, then the status writer's. Once an operation
// failed while holding the lock, every later one throws std::logic_error "agent diagnostics
// registry lock poisoned".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/diagnostics.hpp"
#include "core/models/heartbeat_request.hpp"
#include "core/models/host_telemetry.hpp"
#include "core/models/operator_actions.hpp"
#include "core/types/uuid.hpp"
#include "src/status/pending_actions.hpp"
#include "src/status/poisoning_lock.hpp"

namespace zarn::status {

class AgentStatusWriter;

// What a caller gives `upsert_issue` beside code, severity, title and message.
struct DiagnosticIssueDetails {
  std::vector<models::NodeOperatorActionKind> suggested_actions;
  std::optional<std::string> technical_detail;
  std::optional<std::string> target;  // tells apart issues of one code; stored as given, never cut
  std::map<std::string, std::string> evidence;
};

// Limits of what the registry stores and reports.
inline constexpr std::size_t kTitleLimit = 120;
inline constexpr std::size_t kOperatorMessageLimit = 240;
inline constexpr std::size_t kTechnicalDetailLimit = 400;
inline constexpr std::size_t kEvidenceEntryLimit = 8;
inline constexpr std::size_t kEvidenceKeyLimit = 64;
inline constexpr std::size_t kEvidenceValueLimit = 240;
inline constexpr std::size_t kEventKindLimit = 64;
inline constexpr std::size_t kEventMessageLimit = 240;
inline constexpr std::size_t kResolvedIssueLimit = 25;
inline constexpr std::size_t kEventLimit = 50;
inline constexpr std::size_t kSnapshotActiveIssueLimit = 25;

class AgentDiagnosticsRegistry {
 public:
  // Starts empty; nothing carries over from an earlier run. `status_writer` must not be null.
  explicit AgentDiagnosticsRegistry(std::shared_ptr<AgentStatusWriter> status_writer);

  // Raises a new active issue, or refreshes the active one with the same code and target.
  void upsert_issue(models::NodeDiagnosticCode code, models::NodeDiagnosticSeverity severity, std::string_view title,
                    std::string_view operator_message, DiagnosticIssueDetails details);

  // Moves the active issue with this code and target to the resolved history; an absent and
  // an empty target are the same. Does nothing when no such issue is active.
  void resolve_issue(models::NodeDiagnosticCode code, std::optional<std::string_view> target,
                     std::string_view resolution_message);

  // The current snapshot; writes nothing.
  models::NodeDiagnosticSnapshot snapshot() const;

  // Holds back the status-file writes of the registry's changes while it lives; what changed
  // meanwhile reaches the file in one write when the last batch ends. One heartbeat answer can
  // list thousands of operator actions, each reported in several steps: a write per step would
  // cost the square of their number. The registry must outlive the batch.
  class StatusWriteBatch {
   public:
    explicit StatusWriteBatch(AgentDiagnosticsRegistry& registry);
    ~StatusWriteBatch();
    StatusWriteBatch(const StatusWriteBatch&) = delete;
    StatusWriteBatch& operator=(const StatusWriteBatch&) = delete;

   private:
    AgentDiagnosticsRegistry& registry_;
  };

  // Operator actions (operator_actions.cpp).
  //
  // Replaces the pending list with the one a heartbeat answer gave; queued updates stay.
  void set_pending_operator_actions(std::vector<models::NodeOperatorAction> actions);
  // Records one progress step of an action: updates the pending entry (a finished step removes
  // it), queues an update for the next heartbeat and records an event.
  void update_operator_action_state(Uuid action_id, models::NodeOperatorActionKind kind,
                                    models::NodeOperatorActionState state, std::optional<std::string> message,
                                    std::optional<std::string> failure);
  // The queued updates, oldest first; the queue is left empty and nothing puts them back.
  std::vector<models::NodeOperatorActionUpdate> take_operator_action_updates();

  // Diagnostic rules (diagnostic_rules.cpp).
  //
  // The memory, disk and CPU rules, in that order, on the sample a heartbeat will send.
  void record_host_telemetry(const models::NodeHostTelemetry& telemetry, std::uint16_t max_concurrency);
  // A failed heartbeat exchange, given its whole error chain as text.
  void record_transport_failure(std::string_view failure);
  // Raises or resolves one issue per failed, completed or canceled managed-model action.
  void record_model_action_updates(const std::vector<models::NodeModelActionUpdate>& updates);

 private:
  struct State {
    std::map<std::string, models::NodeDiagnosticIssue> active_issues;  // by issue key, byte order
    std::vector<models::NodeDiagnosticIssue> resolved_issues;           // oldest first
    std::vector<models::NodeDiagnosticEvent> events;                    // oldest first
    PendingOperatorActions operator_actions;
    std::vector<models::NodeOperatorActionUpdate> operator_action_updates;  // oldest first
    std::size_t write_batches = 0;  // StatusWriteBatch objects alive
    bool unwritten = false;         // a change waits for the end of the batches
  };

  static models::NodeDiagnosticSnapshot snapshot_of(const State& state);
  static void push_event_locked(State& state, std::string_view kind, std::string_view message,
                                std::optional<models::NodeDiagnosticCode> code,
                                std::optional<models::NodeOperatorActionKind> action_kind,
                                std::optional<models::NodeDiagnosticSeverity> severity,
                                std::optional<std::string> target);
  // Mirrors the state into the status file, or notes it for the end of the write batches.
  void sync_locked(State& state) const;

  std::shared_ptr<AgentStatusWriter> status_writer_;
  mutable PoisoningMutex mutex_{"agent diagnostics registry lock poisoned"};
  State state_;  // guarded by mutex_
};

}  // namespace zarn::status
