/*
 * Offers stage, evict and cancel orders to the model cache through a rig with a fake host, then
 * checks the updates sent back, the rig's shared state and the files on disk. Orders go in with
 * `answer`, and `take_updates` then hands over what was reported since it was last called, so a
 * test that offers twice must drain in between. To make something happen in the middle of a
 * staging, a test replaces a host hook such as `gguf_warmup`, which runs inside the worker and can
 * offer further orders with `answer_meanwhile`. What one offer leaves in the inventory, the
 * recorded actions and the active stage decides how the next one is treated.
 */
#include <gtest/gtest.h>

#include "core/error/error.hpp"
#include "src/model_cache/model_actions.hpp"
#include "tests/support/fake_model_host.hpp"
#include "tests/support/hub_cache.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::model_cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::ManagedModelInventoryState;
using models::NodeModelAction;
using models::NodeModelActionKind;
using models::NodeModelActionState;
using models::NodeModelActionUpdate;
using test_support::order;
using test_support::stage_order;

// The state, phase and message of each update, "state/phase: message", in order.
std::vector<std::string> outline(const std::vector<NodeModelActionUpdate>& updates) {
  // A missing phase or message becomes an empty string, so an update without them still yields a
  // line, such as "running/: ". Action ids, byte counts and failure texts are left out, which is
  // why tests that care about those compare fields separately.
  std::vector<std::string> lines;
  for (const auto& update : updates) {
    lines.push_back(std::string(models::wire_name(update.state)) + "/" + update.phase.value_or("") + ": " +
                    update.message.value_or(""));
  }
  return lines;
}

// GoogleTest builds a new fixture for each test, so inventory, recorded actions, files and hooks
// do not leak from one test into the next.
class ModelActionsTest : public ::testing::Test {
 protected:
  ModelActionsTest() {
    // The default download succeeds at once with a single file of 10 bytes ("gguf bytes"), the
    // number later tests expect as cached bytes after a staging. Tests that need a cancel or an
    // error in mid-download assign their own hook over this one.
    rig_.host->gguf_warmup = [this](std::string repository) -> asio::awaitable<void> {
      test_support::write_hub_snapshot(rig_.hub, repository, "rev1", {{"model-Q4_K_M.gguf", "gguf bytes"}});
      co_return;
    };
  }

  test_support::ModelManagerRig rig_;
};

TEST_F(ModelActionsTest, ANodeThatDoesNotManageModelsTakesNoOrders) {
  // With management off, orders of the three kinds are dropped without an answer, not refused: no
  // update goes out and no action is recorded.
  rig_.state().enabled = false;
  rig_.answer({stage_order("m", "org/m"), order(NodeModelActionKind::Evict, "m"), order(NodeModelActionKind::Cancel, "m")});
  EXPECT_TRUE(rig_.take_updates().empty());
  EXPECT_TRUE(rig_.state().actions.empty());
  EXPECT_TRUE(rig_.state().inventory.empty());
  EXPECT_TRUE(rig_.host->warmed.empty());
}

TEST_F(ModelActionsTest, AnInvalidModelIdIsAnsweredFailedAndTouchesNothing) {
  // Two files act as tripwires: one lies inside the cache root under a valid model's directory,
  // the other outside the root. An eviction that joined a bad id to the root and deleted the
  // result could hit either.
  test_support::write_file(rig_.root / "kept" / "model.gguf", "staged");
  test_support::write_file(rig_.dir / "victim" / "file", "outside the cache");
  // Joining an absolute path with `/` in std::filesystem discards the left side, so root /
  // absolute_victim is the victim directory itself. An empty id is a similar trap, since root / ""
  // still names the root.
  const std::string absolute_victim = (rig_.dir / "victim").string();
  // Cases that would reach the rest of the disk come last: the first failure stops the test.
  for (const std::string& id : {std::string(".."), std::string(""), std::string("a/b"), std::string("."),
                                std::string("kept/model.gguf"), absolute_victim, std::string("/etc")}) {
    const NodeModelAction evict = order(NodeModelActionKind::Evict, id);
    // The reconciler is called directly here to get at the worker handle. It must already be
    // finished, so a rejected id leaves nothing running that could delete files after the checks
    // below.
    const async::TaskHandle worker = test_support::run_async(reconcile_model_actions(rig_.manager, {evict}));
    ASSERT_TRUE(worker.finished()) << id;
    const auto updates = rig_.take_updates();
    // The whole vector is compared, so the failure has to be the sole update, with no
    // acknowledgement before it. Fields not named here must hold their defaults, which means no
    // inventory state or byte count is reported for a bad id.
    ASSERT_EQ(updates, (std::vector<NodeModelActionUpdate>{{.action_id = evict.action_id,
                                                            .state = NodeModelActionState::Failed,
                                                            .phase = "failed",
                                                            .retry_count = 0,
                                                            .message = "model action failed",
                                                            .failure = "invalid model id"}}))
        << id;
    ASSERT_TRUE(rig_.state().inventory.empty()) << id;
    ASSERT_TRUE(fs::exists(rig_.dir / "victim" / "file")) << id;
    ASSERT_TRUE(fs::exists(rig_.root / "kept" / "model.gguf")) << id;
    // Answered once: offered again, it is a finished order.
    rig_.answer({evict});
    // The rejected order was recorded under its action id, so the second offer produces no further
    // update.
    ASSERT_TRUE(rig_.take_updates().empty()) << id;
  }
  // Stage and cancel orders go through the same id check. Both are answered from one list, because
  // a rejected order does not take up the single worker.
  rig_.answer({stage_order("../escape", "org/m"), order(NodeModelActionKind::Cancel, "a/b")});
  EXPECT_EQ(outline(rig_.take_updates()),
            (std::vector<std::string>{"failed/failed: model action failed", "failed/failed: model action failed"}));
  EXPECT_TRUE(rig_.host->warmed.empty());
}

TEST_F(ModelActionsTest, OneActionRunsAtATimeAndFinishedOrdersAreIgnored) {
  const NodeModelAction first = stage_order("first", "org/first");
  const NodeModelAction second = stage_order("second", "org/second");
  // The hook writes a snapshot for either repository, so both stagings can complete, but it makes
  // the extra offer during the first one alone.
  rig_.host->gguf_warmup = [&](std::string repository) -> asio::awaitable<void> {
    test_support::write_hub_snapshot(rig_.hub, repository, "rev1", {{"model.gguf", repository}});
    // A heartbeat answer arriving while the first runs: the second is not taken.
    if (repository == "org/first") {
      // The second order has now been offered twice, once in the original list beside the first
      // and once here while the worker is busy. Neither offer may leave an update or a record.
      const std::vector<NodeModelAction> offered{second};
      co_await rig_.answer_meanwhile(offered);
    }
  };
  rig_.answer({first, second});
  const auto updates = rig_.take_updates();
  EXPECT_EQ(outline(updates), (std::vector<std::string>{"acknowledged/accepted: accepted model action",
                                                        "running/running: running model action",
                                                        "completed/completed: staged model artifact"}));
  for (const auto& update : updates) EXPECT_EQ(update.action_id, first.action_id);
  // An order passed over must not be recorded, otherwise the next offer would be taken for a
  // finished one and the model would never be staged.
  EXPECT_FALSE(rig_.state().actions.contains(second.action_id));
  EXPECT_FALSE(rig_.state().active_stage);

  // The same list again: the first order is skipped as finished, which leaves the worker free for
  // the second.
  rig_.answer({first, second});
  EXPECT_EQ(outline(rig_.take_updates()), (std::vector<std::string>{"acknowledged/accepted: accepted model action",
                                                                    "running/running: running model action",
                                                                    "completed/completed: staged model artifact"}));
  // One warmup for each repository shows that the repeated offers did not start a second download.
  EXPECT_EQ(rig_.host->warmed, (std::vector<std::string>{"gguf:org/first", "gguf:org/second"}));
}

TEST_F(ModelActionsTest, TheAcceptedAndCancelAnswersCarryTheModelsFigures) {
  // The figures 7, 100 and 5 differ so that each number in an update can be traced to its source:
  // cached bytes from the inventory, the staging's expected size and the cancel's expected size.
  rig_.state().inventory["m"] = {.state = ManagedModelInventoryState::Failed, .cached_bytes = 7};
  NodeModelAction stage = stage_order("m", "org/m");
  stage.expected_size_bytes = 100;
  NodeModelAction cancel = order(NodeModelActionKind::Cancel, "m");
  cancel.expected_size_bytes = 5;
  NodeModelAction cancel_other = order(NodeModelActionKind::Cancel, "other");
  rig_.answer({stage, cancel, cancel_other});
  const auto updates = rig_.take_updates();
  // Three orders give six updates: an immediate answer to each order, then the staging's running
  // and canceled updates, then the final answer to its cancel. The size is asserted first because
  // the checks below index into the vector.
  ASSERT_EQ(updates.size(), 6u);
  // The 7 bytes already cached are reported both as cached and as done, out of a total of 100
  // taken from the order. The inventory state is still the seeded Failed, because the acceptance
  // is sent before the staging changes the entry.
  EXPECT_EQ(updates[0], (NodeModelActionUpdate{.action_id = stage.action_id,
                                               .state = NodeModelActionState::Acknowledged,
                                               .phase = "accepted",
                                               .bytes_done = 7,
                                               .bytes_total = 100,
                                               .retry_count = 0,
                                               .cancel_requested = false,
                                               .inventory_state = ManagedModelInventoryState::Failed,
                                               .cached_bytes = 7,
                                               .message = "accepted model action"}));
  // This cancel matches the staging accepted just before it in the same list, so it is
  // acknowledged and left pending, not finished. Its total is its own 5, not the staging's 100,
  // and it reports no bytes done.
  EXPECT_EQ(updates[1], (NodeModelActionUpdate{.action_id = cancel.action_id,
                                               .state = NodeModelActionState::Acknowledged,
                                               .phase = "cancel_requested",
                                               .bytes_total = 5,
                                               .retry_count = 0,
                                               .cancel_requested = true,
                                               .inventory_state = ManagedModelInventoryState::Failed,
                                               .cached_bytes = 7,
                                               .message = "cancellation requested for running model staging"}));
  // No staging runs for this model, so the cancel ends at once. The model has no inventory entry
  // either, hence no inventory state or cached bytes in the answer.
  EXPECT_EQ(updates[2], (NodeModelActionUpdate{.action_id = cancel_other.action_id,
                                               .state = NodeModelActionState::Canceled,
                                               .phase = "canceled",
                                               .retry_count = 0,
                                               .cancel_requested = true,
                                               .message = "model action canceled locally"}));
  // The staging stops at its first checkpoint; both the staging and the cancel end canceled,
  // the model left downloading.
  EXPECT_EQ(outline({updates.begin() + 3, updates.end()}),
            (std::vector<std::string>{"running/running: running model action",
                                      "canceled/canceled: model staging canceled before warmup",
                                      "canceled/canceled: model staging canceled before warmup"}));
  // The staging's own end is reported before that of the cancel waiting on it.
  EXPECT_EQ(updates[4].action_id, stage.action_id);
  EXPECT_EQ(updates[5].action_id, cancel.action_id);
  EXPECT_EQ(updates[5].inventory_state, ManagedModelInventoryState::Downloading);
  // The bytes cached earlier survive a cancel that comes before the download: the entry moves from
  // Failed to Downloading but keeps its 7.
  EXPECT_EQ(updates[5].cached_bytes, 7u);
  EXPECT_TRUE(rig_.host->warmed.empty());
  // A cancel left here after its final answer could be answered again or be applied to a later
  // staging.
  EXPECT_TRUE(rig_.state().pending_cancels.empty());
}

TEST_F(ModelActionsTest, ACancelDuringTheDownloadTakesEffectAfterIt) {
  const NodeModelAction stage = stage_order("m", "org/m");
  const NodeModelAction cancel = order(NodeModelActionKind::Cancel, "m");
  rig_.host->gguf_warmup = [&](std::string) -> asio::awaitable<void> {
    // The same cancel offered twice while the download runs is waited on twice.
    const std::vector<NodeModelAction> offered{cancel, cancel};
    // A running download is not interrupted. The request is noted now and acted on at the
    // checkpoint after the warmup, so this hook still runs to its end.
    co_await rig_.answer_meanwhile(offered);
  };
  rig_.answer({stage});
  const auto updates = rig_.take_updates();
  // Seven updates: two for the start, two acknowledgements, and three endings, one for the staging
  // and one for each of the two waiting cancels. Repeated cancels are not merged even though they
  // share an action id.
  EXPECT_EQ(outline(updates), (std::vector<std::string>{
                                  "acknowledged/accepted: accepted model action",
                                  "running/running: running model action",
                                  "acknowledged/cancel_requested: cancellation requested for running model staging",
                                  "acknowledged/cancel_requested: cancellation requested for running model staging",
                                  "canceled/canceled: model staging canceled after warmup",
                                  "canceled/canceled: model staging canceled after warmup",
                                  "canceled/canceled: model staging canceled after warmup"}));
  EXPECT_EQ(updates[5].action_id, cancel.action_id);
  EXPECT_EQ(updates[6].action_id, cancel.action_id);
  EXPECT_EQ(rig_.state().inventory.at("m").state, ManagedModelInventoryState::Downloading);
  // The cancel took effect before anything was placed in the cache root, so there is no partial
  // copy to clean up.
  EXPECT_FALSE(fs::exists(rig_.root / "m"));
}

TEST_F(ModelActionsTest, ACancelTooLateForTheStagingIsStillAnswered) {
  const NodeModelAction cancel = order(NodeModelActionKind::Cancel, "m");
  // The hot load comes after the last point where the staging looks for a cancel, so a request
  // arriving here can no longer stop it.
  rig_.host->on_hot_load = [&]() -> asio::awaitable<void> {
    const std::vector<NodeModelAction> offered{cancel};
    co_await rig_.answer_meanwhile(offered);
  };
  rig_.answer({stage_order("m", "org/m")});
  const auto updates = rig_.take_updates();
  ASSERT_EQ(updates.size(), 5u);
  // The first three updates, acceptance, running and the cancel's acknowledgement, are skipped.
  // The cancel ends as canceled although the staging completed, and its message is what tells the
  // two outcomes apart.
  EXPECT_EQ(outline({updates.begin() + 3, updates.end()}),
            (std::vector<std::string>{"completed/completed: staged model artifact",
                                      "canceled/canceled: model already staged before cancellation took effect"}));
  EXPECT_EQ(updates[4].inventory_state, ManagedModelInventoryState::Staged);
  // The late cancel reports the model as it now stands: staged, with the 10 bytes of "gguf bytes".
  EXPECT_EQ(updates[4].cached_bytes, 10u);
  EXPECT_EQ(rig_.state().inventory.at("m").state, ManagedModelInventoryState::Staged);
}

TEST_F(ModelActionsTest, AFailedStagingReportsItsErrorChainAndFreesTheWorker) {
  const NodeModelAction cancel = order(NodeModelActionKind::Cancel, "m");
  rig_.host->gguf_warmup = [&](std::string repository) -> asio::awaitable<void> {
    const std::vector<NodeModelAction> offered{cancel};
    // The cancel is already waiting when the download throws, so the failure path has to answer it
    // as well, or its sender would be left with just the acknowledgement.
    co_await rig_.answer_meanwhile(offered);
    throw Error::wrap(std::make_exception_ptr(Error("No such file or directory")),
                      "failed to warm Hugging Face model cache for " + repository);
  };
  rig_.answer({stage_order("m", "org/m")});
  const auto updates = rig_.take_updates();
  ASSERT_EQ(updates.size(), 5u);
  EXPECT_EQ(outline({updates.begin() + 3, updates.end()}),
            (std::vector<std::string>{"failed/failed: model action failed",
                                      "canceled/canceled: staging ended before cancellation could be applied"}));
  // The chain is joined from the outermost context to the root cause with ": ". The update's
  // message stays generic, so the detail is found in `failure` alone.
  EXPECT_EQ(updates[3].failure, "failed to warm Hugging Face model cache for org/m: No such file or directory");
  EXPECT_EQ(updates[3].inventory_state, ManagedModelInventoryState::Failed);
  // The cancel's answer carries the state that applied during the download, while the staging's
  // own update just before it carries Failed.
  EXPECT_EQ(updates[4].inventory_state, ManagedModelInventoryState::Downloading);
  EXPECT_EQ(rig_.state().inventory.at("m").failure, updates[3].failure);

  // An empty hook makes the fake host's warmup produce no files. The new order has its own action
  // id, so it is not ignored as finished, and its failure proves that the earlier exception did
  // not leave the worker marked as busy.
  rig_.host->gguf_warmup = nullptr;
  rig_.answer({stage_order("m", "org/m")});
  EXPECT_EQ(outline(rig_.take_updates()).back(),
            "failed/failed: model action failed");  // the worker ran again: nothing was downloaded
}

// A re-staging that fails after the model's copy went away: the entry and the failed update
// count no bytes for it, so no phantom bytes keep later stagings out of the cache.
TEST(FailedRestaging, ACopyThatIsGoneCountsNoBytes) {
  // Sixty-four hex digits is the right length for a SHA-256 digest, so the order is well formed
  // and fails when the file's content is compared.
  const std::string wrong(64, 'a');
  const struct {
    const char* name;
    std::optional<std::string> filename;  // of the re-staging's order
    std::optional<std::string> sha256;
    // Deletes the file behind the cache's back, so the inventory still counts its 10 bytes when
    // the re-staging begins.
    bool remove_copy_by_hand;
    std::uint64_t cached_bytes;  // after the failure
  } cases[] = {
      {"the copy fails its digest check and is removed", std::nullopt, wrong, false, 0},
      {"the copy was removed by hand and the download lacks the file", "absent.gguf", std::nullopt, true, 0},
      // The earlier copy of another file stays on disk, and counts.
      {"a new file fails its check while the earlier copy stays", "model-Q8_0.gguf", wrong, false, 10},
  };
  for (const auto& c : cases) {
    // Each case needs its own rig, because the budget, the inventory and the files left by one
    // case would change the outcome of the next.
    test_support::ModelManagerRig rig;
    rig.host->gguf_warmup = [&rig](std::string repository) -> asio::awaitable<void> {
      // Both files are in the download, so the Q8 case fails on its digest and not on a missing
      // file, while "absent.gguf" is really missing.
      test_support::write_hub_snapshot(rig.hub, repository, "rev1",
                                       {{"model-Q4_K_M.gguf", "gguf bytes"}, {"model-Q8_0.gguf", "q8 bytes"}});
      co_return;
    };
    rig.answer({stage_order("m", "org/m")});
    const fs::path copy = rig.root / "m" / "model-Q4_K_M.gguf";
    // The first staging names no file and ends up with the Q4 copy of 10 bytes. This is the count
    // that a failed re-staging must drop or keep.
    ASSERT_EQ(rig.state().inventory.at("m").cached_bytes, 10u) << c.name;
    if (c.remove_copy_by_hand) fs::remove(copy);
    // Discards the updates of the first staging, so that the outline below covers the re-staging
    // alone.
    rig.take_updates();

    rig.answer({stage_order("m", "org/m", c.filename, c.sha256)});
    const auto updates = rig.take_updates();
    ASSERT_EQ(outline(updates).back(), "failed/failed: model action failed") << c.name;
    EXPECT_EQ(updates.back().cached_bytes, c.cached_bytes) << c.name;
    EXPECT_EQ(rig.state().inventory.at("m").cached_bytes, c.cached_bytes) << c.name;
    // The count must agree with the disk: the file is there exactly when bytes are still counted
    // for it.
    EXPECT_EQ(fs::exists(copy), c.cached_bytes != 0) << c.name;
    // A copy that was served is removed only once its resident servers are stopped (and they
    // are stopped again after it).
    if (!c.remove_copy_by_hand && c.cached_bytes == 0) {
      // This holds for the first case alone, where the re-staging itself removes the copy. The
      // flag is true for the release made with the file still in place and false for the one after
      // it went.
      EXPECT_EQ(rig.host->released, (std::vector<test_support::FakeModelHost::Released>{
                                        {ModelRuntimeKind::Gguf, copy, true}, {ModelRuntimeKind::Gguf, copy, false}}))
          << c.name;
    }

    // A budget that holds one model: another one fits once nothing is left of the failed copy.
    rig.state().cache_budget_bytes = 10;
    NodeModelAction other = stage_order("n", "org/n");
    // With nothing counted for the failed model, 0 + 10 fits the budget of 10 and the staging
    // completes. Where the earlier copy still counts, 10 + 10 = 20 exceeds it and the order fails.
    other.expected_size_bytes = 10;
    rig.answer({other});
    const auto other_updates = rig.take_updates();
    EXPECT_EQ(outline(other_updates).back(), c.cached_bytes == 0 ? "completed/completed: staged model artifact"
                                                                 : "failed/failed: model action failed")
        << c.name;
  }
}

TEST_F(ModelActionsTest, ACancelWhileAnEvictionRunsEndsAtOnce) {
  // The active action is set by hand with no worker behind it, so the test can hold an eviction
  // "running" for as long as it needs. The `false` is the cancel flag checked at the end.
  rig_.state().active_stage = ActiveModelAction{"m", Uuid::random_v4(), false, NodeModelActionKind::Evict};
  rig_.answer({order(NodeModelActionKind::Cancel, "m")});
  EXPECT_EQ(outline(rig_.take_updates()), std::vector<std::string>{"canceled/canceled: model action canceled locally"});
  // A cancel waits on a staging but not on an eviction, even for the same model. The eviction must
  // stay unmarked and run to its end.
  EXPECT_FALSE(rig_.state().active_stage->cancel_requested);
}

TEST_F(ModelActionsTest, EvictionRemovesTheArtifactAndTheInventorySaysSo) {
  test_support::write_file(rig_.root / "m" / "model.gguf", "123456");
  // The entry starts with values that the eviction has to change: 6 cached bytes matching the file
  // "123456", and an old failure text. The InUse state does not hold the eviction back.
  rig_.state().inventory["m"] = {.state = ManagedModelInventoryState::InUse,
                                 .staged_path = rig_.root / "m" / "model.gguf",
                                 .cached_bytes = 6,
                                 .failure = "old"};
  const NodeModelAction evict = order(NodeModelActionKind::Evict, "m");
  // The one-at-a-time rule covers evictions too: the second order gets no update here and has to
  // be offered again below.
  rig_.answer({evict, order(NodeModelActionKind::Evict, "never-staged")});
  const auto updates = rig_.take_updates();
  EXPECT_EQ(outline(updates), (std::vector<std::string>{"acknowledged/accepted: accepted model action",
                                                        "running/running: running model action",
                                                        "completed/completed: evicted staged model"}));
  // The entry changes to Evicting before the running update is sent, so the sender does not see
  // the model as usable while its file is being removed.
  EXPECT_EQ(updates[1].inventory_state, ManagedModelInventoryState::Evicting);
  EXPECT_EQ(updates[2].inventory_state, ManagedModelInventoryState::Missing);
  EXPECT_EQ(updates[2].cached_bytes, 0u);
  EXPECT_EQ(updates[2].bytes_total, 0u);
  EXPECT_FALSE(fs::exists(rig_.root / "m" / "model.gguf"));
  // Comparing the whole entry shows that the byte count and the old failure are cleared, while the
  // path of the removed file is kept.
  EXPECT_EQ(rig_.state().inventory.at("m"), (ManagedLocalModel{.state = ManagedModelInventoryState::Missing,
                                                               .staged_path = rig_.root / "m" / "model.gguf"}));
  // The model's resident servers were stopped before its file went, and again after.
  EXPECT_EQ(rig_.host->released, (std::vector<test_support::FakeModelHost::Released>{
                                     {ModelRuntimeKind::Gguf, rig_.root / "m" / "model.gguf", true},
                                     {ModelRuntimeKind::Gguf, rig_.root / "m" / "model.gguf", false}}));

  // A model never staged is evicted all the same, under its default entry.
  rig_.answer({order(NodeModelActionKind::Evict, "never-staged")});
  EXPECT_EQ(outline(rig_.take_updates()).back(), "completed/completed: evicted staged model");
  // With no entry to supply a path, the default is the model's directory under the cache root, not
  // a file inside it. The eviction completes with nothing to delete and leaves a Missing entry
  // behind.
  EXPECT_EQ(rig_.state().inventory.at("never-staged").staged_path, rig_.root / "never-staged");
  EXPECT_EQ(rig_.state().inventory.at("never-staged").state, ManagedModelInventoryState::Missing);
}

}  // namespace
}  // namespace zarn::model_cache
