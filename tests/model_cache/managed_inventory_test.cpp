#include <gtest/gtest.h>

#include <chrono>

#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/managed_state.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using models::ManagedModelInventoryState;

// Writes `content` at `path` with a modification time `age` seconds in the past.
void write_aged(const fs::path& path, std::string_view content, int age) {
  test_support::write_file(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

TEST(ManagedInventoryScan, TheNewestArtifactOfEachModelDirectoryIsStaged) {
  test_support::TempDir root;
  write_aged(root / "gemma" / "model.gguf", "12345", 60);
  write_aged(root / "gemma" / "model.partial", "newer copy in progress", 1);
  write_aged(root / "halfway" / "x.partial", "x", 1);
  write_aged(root / "phi-mlx" / "old.gguf", "old", 60);
  write_aged(root / "phi-mlx" / "snapshot" / "weights.safetensors", "1234567", 30);
  write_aged(root / "phi-mlx" / "snapshot" / "nested" / "config.json", "{}", 30);
  fs::last_write_time(root / "phi-mlx" / "snapshot", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  fs::create_directory(root / "empty");
  fs::create_directory(root / "  ");
  test_support::write_file(root / "  " / "blank-named.gguf", "x");
  test_support::write_file(root / "stray.gguf", "not in a model directory");
  fs::create_directory_symlink(root / "gemma", root / "linked");
  fs::create_symlink(root / "gemma" / "model.gguf", root / "empty" / "link.gguf");

  const ManagedInventory inventory = scan_managed_inventory(root.path());
  ASSERT_EQ(inventory.size(), 2u);
  const ManagedLocalModel& gemma = inventory.at("gemma");
  EXPECT_EQ(gemma.state, ManagedModelInventoryState::Staged);
  EXPECT_EQ(gemma.kind, ModelRuntimeKind::Gguf);
  EXPECT_EQ(gemma.staged_path, root / "gemma" / "model.gguf");
  EXPECT_EQ(gemma.cached_bytes, 5u);
  ASSERT_TRUE(gemma.last_used_at);
  EXPECT_LT(*gemma.last_used_at, UtcTime::now() - std::chrono::seconds(50));
  const ManagedLocalModel& phi = inventory.at("phi-mlx");
  EXPECT_EQ(phi.kind, ModelRuntimeKind::Mlx);
  EXPECT_EQ(phi.staged_path, root / "phi-mlx" / "snapshot");
  EXPECT_EQ(phi.cached_bytes, 9u);
}

TEST(ManagedInventoryScan, AMissingRootIsEmptyAndUnreadableArtifactsFail) {
  test_support::TempDir root;
  EXPECT_TRUE(scan_managed_inventory(root / "absent").empty());

  test_support::write_file(root / "file-root", "x");
  EXPECT_EQ(test_support::error_text([&] { scan_managed_inventory(root / "file-root"); }),
            "failed to read managed model cache root " + (root / "file-root").string() + ": Not a directory");

  fs::create_directories(root / "cache" / "phi" / "snapshot");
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
  EXPECT_EQ(staged_path_size_bytes(dir / "tree"), 1003u);
  EXPECT_EQ(staged_path_size_bytes(dir / "big.bin"), 1000u);
  EXPECT_EQ(test_support::error_text([&] { staged_path_size_bytes(dir / "nothing"); }),
            "failed to inspect " + (dir / "nothing").string() + ": No such file or directory");
}

TEST(ManagedState, MarksAndReportsOnlyManagedModels) {
  ManagedRuntimeState state{.enabled = true,
                            .inventory = {{"b", {.state = ManagedModelInventoryState::Failed, .failure = "checksum"}},
                                          {"a", {.state = ManagedModelInventoryState::Staged, .cached_bytes = 7}}}};
  mark_model_state(state, "b", ManagedModelInventoryState::InUse, true);
  mark_model_state(state, "unknown", ManagedModelInventoryState::InUse, true);
  EXPECT_EQ(state.inventory.size(), 2u);
  EXPECT_EQ(state.inventory.at("b").failure, std::nullopt);
  EXPECT_TRUE(state.inventory.at("b").last_used_at);

  mark_model_state(state, "a", ManagedModelInventoryState::Evicting, false);
  const auto reports = managed_inventory_reports(state);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].model, "a");
  EXPECT_EQ(reports[0].state, ManagedModelInventoryState::Evicting);
  EXPECT_EQ(reports[0].cached_bytes, 7u);
  EXPECT_EQ(reports[0].last_used_at, std::nullopt);
  EXPECT_EQ(reports[1].state, ManagedModelInventoryState::InUse);

  state.enabled = false;
  EXPECT_TRUE(managed_inventory_reports(state).empty());
}

}  // namespace
}  // namespace zarn::model_cache
