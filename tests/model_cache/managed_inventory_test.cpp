/*
 * Exercises the inventory of the managed model cache from disk scan to reported state. The scan
 * turns model directories under a root into entries with a kind, a path, a size and a last use
 * time, and the size comes from a walk that follows links. The state tests build a
 * ManagedRuntimeState by hand and change it through job marks and action updates, which act on its
 * inventory map, action map and update queue. Reports are then read from that same state, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/managed_state.hpp"
#include "src/model_cache/staged_artifacts.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using models::ManagedModelInventoryState;

// Writes `content` at `path` with a modification time `age` seconds in the past.
void write_aged(const fs::path& path, std::string_view content, int age) {
  test_support::write_file(path, content);
  // The time is set after the write, because writing the content would reset it to the present.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// The root gets seven entries and two survive. A directory with just a partial copy, an empty one,
// a blank-named one, a stray file and a link to a directory yield no entry.
TEST(ManagedInventoryScan, TheNewestArtifactOfEachModelDirectoryIsStaged) {
  test_support::TempDir root;
  write_aged(root / "gemma" / "model.gguf", "12345", 60);
  // The partial copy is the newest file in gemma, so choosing by time alone would pick it over the
  // finished model.gguf.
  write_aged(root / "gemma" / "model.partial", "newer copy in progress", 1);
  write_aged(root / "halfway" / "x.partial", "x", 1);
  write_aged(root / "phi-mlx" / "old.gguf", "old", 60);
  write_aged(root / "phi-mlx" / "snapshot" / "weights.safetensors", "1234567", 30);
  write_aged(root / "phi-mlx" / "snapshot" / "nested" / "config.json", "{}", 30);
  // Set last, since creating entries in a directory updates its modification time. At 10 seconds
  // of age the snapshot is newer than old.gguf at 60, so the directory becomes the artifact.
  fs::last_write_time(root / "phi-mlx" / "snapshot", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  fs::create_directory(root / "empty");
  fs::create_directory(root / "  ");
  test_support::write_file(root / "  " / "blank-named.gguf", "x");
  test_support::write_file(root / "stray.gguf", "not in a model directory");
  // Following this link would list gemma a second time under the name "linked".
  fs::create_directory_symlink(root / "gemma", root / "linked");
  // A link is not accepted as an artifact either, so "empty" stays out of the inventory although
  // the link leads to a valid file.
  fs::create_symlink(root / "gemma" / "model.gguf", root / "empty" / "link.gguf");

  const ManagedInventory inventory = scan_managed_inventory(root.path());
  ASSERT_EQ(inventory.size(), 2u);
  const ManagedLocalModel& gemma = inventory.at("gemma");
  EXPECT_EQ(gemma.state, ManagedModelInventoryState::Staged);
  EXPECT_EQ(gemma.kind, ModelRuntimeKind::Gguf);
  EXPECT_EQ(gemma.staged_path, root / "gemma" / "model.gguf");
  EXPECT_EQ(gemma.cached_bytes, 5u);
  ASSERT_TRUE(gemma.last_used_at);
  // The time is that of the chosen artifact, 60 seconds old; the partial copy's 1 second would not
  // pass this bound.
  EXPECT_LT(*gemma.last_used_at, UtcTime::now() - std::chrono::seconds(50));
  const ManagedLocalModel& phi = inventory.at("phi-mlx");
  EXPECT_EQ(phi.kind, ModelRuntimeKind::Mlx);
  EXPECT_EQ(phi.staged_path, root / "phi-mlx" / "snapshot");
  // The size covers the snapshot tree, nested folders included: 7 bytes of weights plus 2 of
  // config.json. The 3 bytes of old.gguf beside it do not count.
  EXPECT_EQ(phi.cached_bytes, 9u);
}

TEST(ManagedInventoryScan, AMissingRootIsEmptyAndUnreadableArtifactsFail) {
  test_support::TempDir root;
  EXPECT_TRUE(scan_managed_inventory(root / "absent").empty());

  test_support::write_file(root / "file-root", "x");
  EXPECT_EQ(test_support::error_text([&] { scan_managed_inventory(root / "file-root"); }),
            "failed to read managed model cache root " + (root / "file-root").string() + ": Not a directory");

  fs::create_directories(root / "cache" / "phi" / "snapshot");
  // Sizing the snapshot follows its links, so a dangling one makes the whole scan fail instead of
  // giving a size that is too small.
  fs::create_symlink(root / "gone", root / "cache" / "phi" / "snapshot" / "dangling");
  EXPECT_EQ(test_support::error_text([&] { scan_managed_inventory(root / "cache"); }),
            "failed to inspect " + (root / "cache" / "phi" / "snapshot" / "dangling").string() +
                ": No such file or directory");
}

TEST(StagedPathSize, FollowsLinksAndFailsOnWhatItCannotRead) {
  test_support::TempDir dir;
  test_support::write_file(dir / "big.bin", std::string(1000, 'x'));
  test_support::write_file(dir / "tree" / "a", "123");
  fs::create_symlink(dir / "big.bin", dir / "tree" / "link");
  // The 3 bytes of "a" plus the 1000 bytes behind the link make 1003; the link's own size is not
  // used.
  EXPECT_EQ(staged_path_size_bytes(dir / "tree"), 1003u);
  EXPECT_EQ(staged_path_size_bytes(dir / "big.bin"), 1000u);
  // A missing path is an error and not a size of 0, which could pass for an empty artifact.
  EXPECT_EQ(test_support::error_text([&] { staged_path_size_bytes(dir / "nothing"); }),
            "failed to inspect " + (dir / "nothing").string() + ": No such file or directory");
}

// A mark takes effect only when both the current and the target state are Staged or InUse. Any
// other pair leaves the entry untouched, its use time and failure text included.
TEST(ManagedState, AJobMovesAModelOnlyBetweenStagedAndInUse) {
  using enum ManagedModelInventoryState;
  const struct {
    ManagedModelInventoryState current;
    ManagedModelInventoryState target;
    bool applied;
  } cases[] = {
      {Staged, InUse, true},     {InUse, Staged, true},     {InUse, InUse, true},
      // A model evicted, failed or re-staged while a job ran is not brought back when it ends.
      {Missing, Staged, false},  {Evicting, Staged, false}, {Failed, InUse, false},
      {Downloading, Staged, false}, {Staged, Evicting, false}, {Staged, Missing, false},
  };
  for (const auto& c : cases) {
    // A fresh state per case, seeded with a failure text and no use time, makes both effects of an
    // applied mark visible: the text is cleared and the time is set.
    ManagedRuntimeState state{.inventory = {{"m", {.state = c.current, .failure = "checksum"}}}};
    mark_model_state(state, "m", c.target, true);
    const ManagedLocalModel& model = state.inventory.at("m");
    EXPECT_EQ(model.state, c.applied ? c.target : c.current) << static_cast<int>(c.current) << static_cast<int>(c.target);
    EXPECT_EQ(model.last_used_at.has_value(), c.applied);
    EXPECT_EQ(model.failure.has_value(), !c.applied);
  }
  ManagedRuntimeState state{.inventory = {{"m", {.state = Staged}}}};
  // Marking an id without an entry is ignored, so a job on a model outside the inventory adds
  // nothing to it.
  mark_model_state(state, "configured-model", InUse, true);
  EXPECT_EQ(state.inventory.size(), 1u);
  // With false as the last argument the state still moves from Staged to InUse, but the use time
  // stays unset.
  mark_model_state(state, "m", InUse, false);
  EXPECT_EQ(state.inventory.at("m").state, InUse);
  EXPECT_FALSE(state.inventory.at("m").last_used_at);
}

TEST(ManagedState, InventoryReportsListEntriesByIdOnlyWhileManaged) {
  ManagedRuntimeState state{.enabled = true,
                            .inventory = {{"b", {.state = ManagedModelInventoryState::Failed, .failure = "checksum"}},
                                          {"a", {.state = ManagedModelInventoryState::Staged, .cached_bytes = 7}}}};
  // The entries were given as b, a and come back as a, b.
  const auto reports = managed_inventory_reports(state);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].model, "a");
  EXPECT_EQ(reports[0].state, ManagedModelInventoryState::Staged);
  EXPECT_EQ(reports[0].cached_bytes, 7u);
  EXPECT_EQ(reports[1].model, "b");
  EXPECT_EQ(reports[1].failure, "checksum");

  // Turning management off empties the report even though both entries are still in the state.
  state.enabled = false;
  EXPECT_TRUE(managed_inventory_reports(state).empty());
}

// Four updates run through one state. The inventory and the action map keep the latest value per
// key, while the queue keeps an element for each push in push order.
TEST(ManagedState, ActionUpdatesApplyToTheInventoryAndQueueInOrder) {
  using models::NodeModelActionState;
  const Uuid first = Uuid::random_v4();
  const Uuid second = Uuid::random_v4();
  // The entry starts with a readiness report so that its removal by the failed update can be seen.
  ManagedRuntimeState state{.cache_root = "/cache",
                            .inventory = {{"ready", {.state = ManagedModelInventoryState::Staged,
                                                     .readiness = models::ManagedModelReadinessReport{.ready = true}}}}};
  // A model without an entry gets the default one.
  push_model_action_update(state, {.action_id = first,
                                   .model_id = "new",
                                   .state = NodeModelActionState::Running,
                                   .inventory_state = ManagedModelInventoryState::Downloading,
                                   .message = "running model action"});
  // The default entry's path is the cache root joined with the model id, "/cache" and "new".
  EXPECT_EQ(state.inventory.at("new"), (ManagedLocalModel{.state = ManagedModelInventoryState::Downloading,
                                                          .staged_path = "/cache/new"}));
  // A failure drops the readiness and keeps its text; staged clears it again.
  push_model_action_update(state, {.action_id = second,
                                   .model_id = "ready",
                                   .state = NodeModelActionState::Failed,
                                   .inventory_state = ManagedModelInventoryState::Failed,
                                   .cached_bytes = 3,
                                   .message = "model action failed",
                                   .failure = "boom"});
  EXPECT_EQ(state.inventory.at("ready").failure, "boom");
  EXPECT_FALSE(state.inventory.at("ready").readiness);
  // Reuses the first action's id for another model: the action map is keyed by id alone, so
  // Running is replaced by Completed.
  push_model_action_update(state, {.action_id = first,
                                   .model_id = "ready",
                                   .state = NodeModelActionState::Completed,
                                   .inventory_state = ManagedModelInventoryState::Staged,
                                   .cached_bytes = 9,
                                   .message = "staged model artifact"});
  EXPECT_FALSE(state.inventory.at("ready").failure);
  // Reaching Staged through an action also records a use time, which this entry lacked before.
  EXPECT_TRUE(state.inventory.at("ready").last_used_at);
  // A cancellation may come without a model, an inventory state or a message; it still updates the
  // action map and is queued.
  push_model_action_update(state, {.action_id = second, .state = NodeModelActionState::Canceled});

  EXPECT_EQ(state.actions, (std::map<Uuid, NodeModelActionState>{{first, NodeModelActionState::Completed},
                                                                  {second, NodeModelActionState::Canceled}}));
  ASSERT_EQ(state.updates.size(), 4u);
  EXPECT_EQ(state.updates[0].phase, "running");
  EXPECT_EQ(state.updates[0].bytes_total, std::nullopt);
  EXPECT_EQ(state.updates[1].phase, "failed");
  EXPECT_EQ(state.updates[1].bytes_done, 3u);
  // The failed update reports its 3 bytes as done but gives no total. The completed one below has
  // 9 for both, as the finished size is then the total.
  EXPECT_EQ(state.updates[1].bytes_total, std::nullopt);
  EXPECT_EQ(state.updates[1].failure, "boom");
  EXPECT_EQ(state.updates[2], (models::NodeModelActionUpdate{.action_id = first,
                                                             .state = NodeModelActionState::Completed,
                                                             .phase = "completed",
                                                             .bytes_done = 9,
                                                             .bytes_total = 9,
                                                             .retry_count = 0,
                                                             .inventory_state = ManagedModelInventoryState::Staged,
                                                             .cached_bytes = 9,
                                                             .message = "staged model artifact"}));
  // The push sets this flag from the Canceled state; the caller passed no such field.
  EXPECT_EQ(state.updates[3].cancel_requested, true);
  EXPECT_EQ(state.updates[3].phase, "canceled");
  // The staging's 9 replaced the 3 bytes left by the failure, and the later cancellation did not
  // disturb it.
  EXPECT_EQ(current_cached_bytes(state, "ready"), 9u);
  EXPECT_EQ(current_inventory_state(state, "nothing"), std::nullopt);
}

}  // namespace
}  // namespace zarn::model_cache
