// Operator-action bookkeeping in the registry: the pending list from heartbeat answers, the
// executor's steps, and the updates queued for the next heartbeat.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/codec.hpp"
#include "tests/support/registry_fixture.hpp"

namespace zarn::status {
namespace {

using models::NodeOperatorAction;
using models::NodeOperatorActionKind;
using models::NodeOperatorActionState;
using models::NodeOperatorActionUpdate;
using testing::RegistryTest;

NodeOperatorAction action(const Uuid& id, NodeOperatorActionKind kind) {
  // The state is left at its default, Queued. The times are fixed and lie in the past, so a step
  // that stamps the current time gives a clearly later one.
  return {.action_id = id,
          .kind = kind,
          .title = "do it",
          .instructions = "from the control plane",
          .requested_at = UtcTime::from_unix(1'700'000'000),
          .updated_at = UtcTime::from_unix(1'700'000'000)};
}

class OperatorActionsTest : public RegistryTest {
 protected:
  const Uuid preflight_id = Uuid::random_v4();
  const Uuid setup_id = Uuid::random_v4();
  void SetUp() override {
    // The order is relied on below: the preflight action is entry 0 and the setup action is entry
    // 1.
    registry_->set_pending_operator_actions({action(preflight_id, NodeOperatorActionKind::RerunPreflight),
                                             action(setup_id, NodeOperatorActionKind::AttemptRuntimeSetup)});
  }
  std::vector<NodeOperatorAction> pending() const {
    // Reads the list back from the status file, not from the registry, so a test that calls this
    // also checks that the change was written. While a batch is open it would still see the old
    // list.
    return wire::from_json<std::vector<NodeOperatorAction>>(status_file()["pending_operator_actions"].dump());
  }
};

// A step does three things at once: it changes or removes the pending entry, queues an update for
// the control plane and records an event.
TEST_F(OperatorActionsTest, StepsUpdateThePendingActionAndQueueUpdates) {
  registry_->update_operator_action_state(setup_id, NodeOperatorActionKind::AttemptRuntimeSetup,
                                          NodeOperatorActionState::Running, "installing llama.cpp", std::nullopt);
  auto actions = pending();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[1].state, NodeOperatorActionState::Running);
  // The step's message takes the place of the instructions that came with the action.
  EXPECT_EQ(actions[1].instructions, "installing llama.cpp");
  EXPECT_GT(actions[1].updated_at, actions[1].requested_at);
  EXPECT_EQ(actions[0], action(preflight_id, NodeOperatorActionKind::RerunPreflight)) << "others untouched";

  // The final step has a failure and no message, so the failure must also serve as the event's
  // text.
  registry_->update_operator_action_state(setup_id, NodeOperatorActionKind::AttemptRuntimeSetup,
                                          NodeOperatorActionState::Failed, std::nullopt, "apt-get failed");
  actions = pending();
  ASSERT_EQ(actions.size(), 1u) << "a finished action leaves the pending list";
  EXPECT_EQ(actions[0].action_id, preflight_id);

  // Updates are queued oldest first, unlike the events, which are listed newest first. A text that
  // was not given stays absent in the update.
  const std::vector<NodeOperatorActionUpdate> expected = {
      {.action_id = setup_id, .kind = NodeOperatorActionKind::AttemptRuntimeSetup,
       .state = NodeOperatorActionState::Running, .message = "installing llama.cpp"},
      {.action_id = setup_id, .kind = NodeOperatorActionKind::AttemptRuntimeSetup,
       .state = NodeOperatorActionState::Failed, .failure = "apt-get failed"},
  };
  EXPECT_EQ(registry_->take_operator_action_updates(), expected);
  // Taking the updates empties the queue, so a second call cannot deliver the same steps again.
  EXPECT_TRUE(registry_->take_operator_action_updates().empty()) << "taken once";

  const auto events = registry_->snapshot().recent_events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "operator_action");
  EXPECT_EQ(events[0].message, "apt-get failed");
  EXPECT_EQ(events[0].action_kind, NodeOperatorActionKind::AttemptRuntimeSetup);
  // Events of operator actions carry an action kind but no code or severity; those of diagnostics
  // are the other way round.
  EXPECT_EQ(events[0].diagnostic_code, std::nullopt);
  EXPECT_EQ(events[0].severity, std::nullopt);
  EXPECT_EQ(events[1].message, "installing llama.cpp");
}

// The event's text is the message if there is one, then the failure, then the name of the state.
TEST_F(OperatorActionsTest, EventMessageFallsBackToTheStateName) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> failure;
    NodeOperatorActionState state;
    std::string event;
  };
  // In the third row the message wins over the failure and is trimmed to "done". In the last row
  // the failure is cut from 300 characters to 240 plus the dots.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, NodeOperatorActionState::Completed, "operator action Completed"},
      {std::nullopt, std::nullopt, NodeOperatorActionState::Canceled, "operator action Canceled"},
      {"  done  ", "ignored", NodeOperatorActionState::Completed, "done"},
      {std::nullopt, std::string(300, 'f'), NodeOperatorActionState::Failed, std::string(240, 'f') + "..."},
  };
  for (const Case& c : cases) {
    // The random ids are not on the pending list. The steps are recorded as events all the same,
    // so the table needs no setup of its own.
    registry_->update_operator_action_state(Uuid::random_v4(), NodeOperatorActionKind::RefreshModelInventory, c.state,
                                            c.message, c.failure);
    EXPECT_EQ(registry_->snapshot().recent_events.front().message, c.event);
  }
  // Updates carry the texts as given, uncut.
  EXPECT_EQ(registry_->take_operator_action_updates().back().failure, std::string(300, 'f'));
}

TEST_F(OperatorActionsTest, UnknownActionStillQueuesItsUpdate) {
  const Uuid stranger = Uuid::random_v4();
  registry_->update_operator_action_state(stranger, NodeOperatorActionKind::RetryFailedModelAction,
                                          NodeOperatorActionState::Completed, std::nullopt, std::nullopt);
  // A step for an id that is not listed leaves both pending actions alone, yet its update and its
  // event are not lost.
  EXPECT_EQ(pending().size(), 2u);
  const auto updates = registry_->take_operator_action_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].action_id, stranger);
  EXPECT_EQ(registry_->snapshot().recent_events.size(), 1u);
}

// The pending list is replaced as a whole and not merged, while updates that wait to be sent
// outlive the replacement.
TEST_F(OperatorActionsTest, NewListReplacesThePendingOneButNotTheQueue) {
  registry_->update_operator_action_state(preflight_id, NodeOperatorActionKind::RerunPreflight,
                                          NodeOperatorActionState::Running, std::nullopt, std::nullopt);
  // The control plane still lists the action in its own state: it comes back as it says.
  registry_->set_pending_operator_actions({action(preflight_id, NodeOperatorActionKind::RerunPreflight)});
  ASSERT_EQ(pending().size(), 1u);
  // The Running state from the step before is gone, because the entry is a fresh copy of what was
  // passed in. The setup action disappears since the new list lacks it.
  EXPECT_EQ(pending()[0].state, NodeOperatorActionState::Queued);

  registry_->set_pending_operator_actions({});
  EXPECT_TRUE(pending().empty());
  // An empty list is written as an empty array, not as null and not left out.
  EXPECT_TRUE(status_file()["pending_operator_actions"].is_array());
  // The one update is the Running step from the start: two replacements of the list neither
  // dropped it nor added any.
  EXPECT_EQ(registry_->take_operator_action_updates().size(), 1u);
  EXPECT_EQ(registry_->snapshot().recent_events.size(), 1u) << "replacing the list records no event";
}

TEST_F(OperatorActionsTest, AnIdListedTwiceIsStartedOnceAndFinishedTogether) {
  const Uuid twice = Uuid::random_v4();
  // The repeated id sits at both ends with another action between them, so removing its entries
  // has to reach past one that stays.
  registry_->set_pending_operator_actions({action(twice, NodeOperatorActionKind::RefreshModelInventory),
                                           action(preflight_id, NodeOperatorActionKind::RerunPreflight),
                                           action(twice, NodeOperatorActionKind::RefreshModelInventory)});
  registry_->update_operator_action_state(twice, NodeOperatorActionKind::RefreshModelInventory,
                                          NodeOperatorActionState::Running, "refreshing", std::nullopt);
  auto actions = pending();
  ASSERT_EQ(actions.size(), 3u);
  // A step that does not finish the action changes the first match only; the copy at the end stays
  // Queued.
  EXPECT_EQ(actions[0].state, NodeOperatorActionState::Running) << "the first entry with the id";
  EXPECT_EQ(actions[2].state, NodeOperatorActionState::Queued);

  // A finishing step removes every entry with the id, or the copy would remain on the list as work
  // still to do.
  registry_->update_operator_action_state(twice, NodeOperatorActionKind::RefreshModelInventory,
                                          NodeOperatorActionState::Completed, std::nullopt, std::nullopt);
  actions = pending();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action_id, preflight_id);
  // Steps after the list was compacted still find what is left.
  registry_->update_operator_action_state(preflight_id, NodeOperatorActionKind::RerunPreflight,
                                          NodeOperatorActionState::Failed, std::nullopt, "no llama-cli");
  EXPECT_TRUE(pending().empty());
}

// Batches nest. The end of the inner one writes nothing while the outer one lives, and the end of
// the outer one writes the changes of both in their final form.
TEST_F(OperatorActionsTest, ABatchHoldsTheStatusFileUntilItsEnd) {
  const std::string before = status_text();
  {
    const AgentDiagnosticsRegistry::StatusWriteBatch outer(*registry_);
    {
      const AgentDiagnosticsRegistry::StatusWriteBatch inner(*registry_);
      // This change is made under both batches and the next one under the outer alone, so the two
      // together show which end causes the write.
      registry_->update_operator_action_state(setup_id, NodeOperatorActionKind::AttemptRuntimeSetup,
                                              NodeOperatorActionState::Completed, "installed", std::nullopt);
    }
    registry_->upsert_issue(models::NodeDiagnosticCode::Other, models::NodeDiagnosticSeverity::Warning, "t", "m", {});
    EXPECT_EQ(status_text(), before) << "nothing written while a batch lives";
    // Only the writing is put off. A reader of the snapshot sees changes at once, even in the
    // middle of a batch.
    EXPECT_EQ(registry_->snapshot().active_issues.size(), 1u) << "the registry itself is current";
  }
  // The finished setup action is gone and the preflight action is left, so the change from the
  // inner batch reached the file.
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(status_file()["diagnostics"]["active_issues"].size(), 1u);
  // One event comes from the action's step and one from the raised issue.
  EXPECT_EQ(status_file()["diagnostics"]["recent_events"].size(), 2u);

  // A batch in which nothing changed writes nothing.
  const std::string after = status_text();
  { const AgentDiagnosticsRegistry::StatusWriteBatch idle(*registry_); }
  EXPECT_EQ(status_text(), after);
}

}  // namespace
}  // namespace zarn::status
