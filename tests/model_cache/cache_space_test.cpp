#include <gtest/gtest.h>

#include <chrono>

#include "src/model_cache/cache_space.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_model_host.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::ManagedModelInventoryState;
using test_support::run_async;

class CacheSpaceTest : public ::testing::Test {
 protected:
  // A staged model of `bytes` recorded bytes (its file holds one byte), last used `age` ago.
  void stage(const std::string& id, std::uint64_t bytes, std::optional<std::chrono::hours> age,
             ManagedModelInventoryState state = ManagedModelInventoryState::Staged) {
    const fs::path file = root_ / id / "model.gguf";
    test_support::write_file(file, "x");
    std::optional<UtcTime> used;
    if (age) used = now_ - *age;
    inventory_[id] = {.state = state, .staged_path = file, .cached_bytes = bytes, .last_used_at = used};
  }

  // Runs the eviction with the given budget, floor and free space; the ids left staged.
  std::string make_room(std::string model_id, std::uint64_t expected, std::optional<std::uint64_t> budget,
                        std::uint64_t min_free = 0, std::optional<std::uint64_t> free = std::nullopt) {
    state_ = std::make_shared<async::Guarded<ManagedRuntimeState>>(
        test_support::test_runtime().executor(),
        ManagedRuntimeState{.enabled = true, .cache_root = root_, .cache_budget_bytes = budget,
                            .min_free_bytes = min_free, .inventory = inventory_});
    return test_support::error_text([&] { run_async(ensure_space_for_managed_stage(manager(), model_id, expected, free)); });
  }

  ModelManager manager() const { return {state_, host_}; }

  std::vector<std::string> evicted() const {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : state_->try_lock().value()->inventory) {
      if (entry.state != ManagedModelInventoryState::Missing) continue;
      EXPECT_EQ(entry.cached_bytes, 0u) << id;
      EXPECT_FALSE(fs::exists(entry.staged_path)) << id;
      EXPECT_EQ(entry.last_used_at, inventory_.at(id).last_used_at) << id;
      ids.push_back(id);
    }
    return ids;
  }

  test_support::TempDir dir_;
  const fs::path root_ = dir_ / "cache";
  const UtcTime now_ = UtcTime::now();
  ManagedInventory inventory_;
  SharedManagedState state_;
  std::shared_ptr<test_support::FakeModelHost> host_ = std::make_shared<test_support::FakeModelHost>();
};

TEST_F(CacheSpaceTest, TheLeastRecentlyUsedModelGoesUntilTheBudgetHolds) {
  stage("yesterday", 4, 24h);
  stage("an-hour-ago", 4, 1h);
  EXPECT_EQ(make_room("new", 4, 10), "no error");
  EXPECT_EQ(evicted(), std::vector<std::string>{"yesterday"});
  EXPECT_TRUE(fs::exists(root_ / "an-hour-ago" / "model.gguf"));
  // Its resident servers were stopped while its file was still there, and again once it was
  // gone, for one that started in between.
  EXPECT_EQ(host_->released, (std::vector<test_support::FakeModelHost::Released>{
                                 {ModelRuntimeKind::Gguf, root_ / "yesterday" / "model.gguf", true},
                                 {ModelRuntimeKind::Gguf, root_ / "yesterday" / "model.gguf", false}}));
}

TEST_F(CacheSpaceTest, NeverUsedGoesFirstAndTheStagedModelItselfNever) {
  stage("never-used", 2, std::nullopt);
  stage("old", 2, 48h);
  stage("new", 5, 72h, ManagedModelInventoryState::Downloading);
  // 2 + 2 + 5 + 3 = 12 > 8: the unused one, then the old one (the model being staged counts but stays).
  EXPECT_EQ(make_room("new", 3, 8), "no error");
  EXPECT_EQ(evicted(), (std::vector<std::string>{"never-used", "old"}));
  EXPECT_EQ(state_->try_lock().value()->inventory.at("new").state, ManagedModelInventoryState::Downloading);
}

TEST_F(CacheSpaceTest, ModelsInUseAreNeverEvicted) {
  stage("busy", 8, 24h, ManagedModelInventoryState::InUse);
  stage("idle", 1, 1h);
  EXPECT_EQ(make_room("new", 4, 10), "insufficient cache space to stage 'new' in " + root_.string());
  // What was evicted before the error stays evicted.
  EXPECT_EQ(evicted(), std::vector<std::string>{"idle"});
  EXPECT_TRUE(fs::exists(root_ / "busy" / "model.gguf"));
}

// Two jobs of one model (max_concurrent_jobs above 1): the first to end leaves the model in use,
// and only the end of the last one makes it staged, and evictable, again.
TEST_F(CacheSpaceTest, AModelIsInUseUntilTheLastOfItsJobsEnds) {
  using enum ManagedModelInventoryState;
  stage("shared", 8, 24h);
  ASSERT_EQ(make_room("new", 0, 10), "no error");
  const auto marked = [this](ManagedModelInventoryState target) {
    auto state = state_->try_lock().value();
    mark_model_state(*state, "shared", target, true);
    return state->inventory.at("shared").state;
  };
  EXPECT_EQ(marked(InUse), InUse);
  EXPECT_EQ(marked(InUse), InUse);
  EXPECT_EQ(marked(Staged), InUse) << "one job of the model still runs";
  const auto room_for_four = [this] {
    return test_support::error_text([&] { run_async(ensure_space_for_managed_stage(manager(), "new", 4, std::nullopt)); });
  };
  EXPECT_EQ(room_for_four(), "insufficient cache space to stage 'new' in " + root_.string());
  EXPECT_TRUE(fs::exists(root_ / "shared" / "model.gguf"));
  // A re-staging that completes meanwhile records the model staged: the job still holds it.
  state_->try_lock().value()->inventory.at("shared").state = Staged;
  EXPECT_EQ(room_for_four(), "insufficient cache space to stage 'new' in " + root_.string());

  EXPECT_EQ(marked(Staged), Staged);
  EXPECT_EQ(room_for_four(), "no error");
  EXPECT_EQ(state_->try_lock().value()->inventory.at("shared").state, Missing);
  EXPECT_FALSE(fs::exists(root_ / "shared" / "model.gguf"));
}

TEST_F(CacheSpaceTest, WithoutAnExpectedSizeOnlyAnOverfullCacheEvicts) {
  stage("a", 5, 2h);
  stage("b", 5, 1h);
  EXPECT_EQ(make_room("new", 0, 10), "no error");
  EXPECT_TRUE(evicted().empty());
  EXPECT_EQ(make_room("new", 0, 9), "no error");
  EXPECT_EQ(evicted(), std::vector<std::string>{"a"});
  EXPECT_EQ(make_room("new", 100, std::nullopt), "no error");  // no budget, no free-space figure
}

TEST_F(CacheSpaceTest, TheFreeSpaceFloorCountsFreedBytesWithoutMeasuringAgain) {
  stage("a", 4, 2h);
  stage("b", 4, 1h);
  // 5 free - 4 expected = 1 < 3; evicting a frees 4 (recorded, not measured): 9 - 4 = 5.
  EXPECT_EQ(make_room("new", 4, std::nullopt, 3, 5), "no error");
  EXPECT_EQ(evicted(), std::vector<std::string>{"a"});
  // A floor of 0 never asks for room.
  EXPECT_EQ(make_room("new", 4, std::nullopt, 0, 0), "no error");
  EXPECT_TRUE(evicted().empty());
}

TEST_F(CacheSpaceTest, AnArtifactAlreadyGoneStillCountsAsFreed) {
  stage("gone", 6, 2h);
  fs::remove(root_ / "gone" / "model.gguf");
  EXPECT_EQ(make_room("new", 6, 10), "no error");
  EXPECT_EQ(evicted(), std::vector<std::string>{"gone"});
}

TEST_F(CacheSpaceTest, AnEvictionThatCannotRemoveEndsTheStaging) {
  test_support::write_file(dir_ / "outside.gguf", "keep");
  inventory_["stray"] = {.state = ManagedModelInventoryState::Staged, .staged_path = dir_ / "outside.gguf",
                         .cached_bytes = 9};
  EXPECT_EQ(make_room("new", 4, 10), "failed to evict staged model stray: " + (dir_ / "outside.gguf").string() +
                                          " lies outside the managed model cache " + root_.string());
  EXPECT_TRUE(fs::exists(dir_ / "outside.gguf"));
  EXPECT_EQ(state_->try_lock().value()->inventory.at("stray").state, ManagedModelInventoryState::Staged);
}

TEST(DiskCapacitySnapshot, ARelativeCacheRootIsMeasuredAsAnAbsolutePath) {
  const auto state = std::make_shared<async::Guarded<ManagedRuntimeState>>(
      test_support::test_runtime().executor(), ManagedRuntimeState{.cache_root = "relative/models"});
  fs::path measured;
  const DiskMeasure measure = [&measured](const fs::path& directory) {
    measured = directory;
    return telemetry::DiskCapacity{.total_bytes = 10, .available_bytes = 4};
  };
  EXPECT_EQ(run_async(disk_capacity_snapshot(state, measure)), (telemetry::DiskCapacity{10, 4}));
  EXPECT_EQ(measured, fs::current_path() / "relative/models");
  // With the host's own mount table, the relative root is found on the disk holding the
  // working directory.
  EXPECT_TRUE(run_async(disk_capacity_snapshot(state)).total_bytes);
}

}  // namespace
}  // namespace zarn::model_cache
