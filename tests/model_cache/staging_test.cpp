#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/crypto/digest.hpp"
#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/staging.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_model_host.hpp"
#include "tests/support/hub_cache.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::model_cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::ManagedModelInventoryState;
using test_support::stage_order;

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() {
    // The download the warm-up makes: a snapshot of links into blobs, as llama-cli leaves it.
    rig_.host->gguf_warmup = [this](std::string repository) -> asio::awaitable<void> {
      test_support::write_hub_snapshot(rig_.hub, repository, "rev1", gguf_files_);
      co_return;
    };
    rig_.host->mlx_warmup = [this](std::string repository) -> asio::awaitable<void> {
      test_support::write_hub_snapshot(rig_.hub, repository, "abc123", mlx_files_);
      co_return;
    };
  }

  // The staging's outcome, or its error chain in `error`.
  std::optional<ModelActionOutcome> stage(const models::NodeModelAction& action) {
    std::optional<ModelActionOutcome> outcome;
    error = test_support::error_text([&] { outcome = test_support::run_async(stage_managed_model(rig_.manager, action)); });
    return outcome;
  }

  test_support::ModelManagerRig rig_;
  std::map<std::string, std::string> gguf_files_{{"model-Q4_K_M.gguf", "weights"}, {"mmproj-f16.gguf", "projector"}};
  std::map<std::string, std::string> mlx_files_{{"config.json", "{}"}, {"weights/model.safetensors", "mlx weights"}};
  std::string error;
};

TEST_F(StagingTest, AGgufModelIsCopiedRecordedAndHotLoaded) {
  const auto outcome = stage(stage_order("m", "org/m-GGUF", "model-Q4_K_M.gguf", crypto::sha256_hex("weights")));
  ASSERT_EQ(error, "no error");
  const fs::path destination = rig_.root / "m" / "model-Q4_K_M.gguf";
  const auto* completed = std::get_if<ModelActionCompleted>(&*outcome);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->message, "staged model artifact");
  EXPECT_EQ(completed->cached_bytes, 7u);
  EXPECT_EQ(test_support::read_file(destination), "weights");
  EXPECT_FALSE(fs::is_symlink(destination));  // the copy holds the bytes, not a link into the hub cache

  const ManagedLocalModel& entry = rig_.state().inventory.at("m");
  EXPECT_EQ(entry.state, ManagedModelInventoryState::Staged);
  EXPECT_EQ(entry.kind, ModelRuntimeKind::Gguf);
  EXPECT_EQ(entry.staged_path, destination);
  EXPECT_EQ(entry.cached_bytes, 7u);
  EXPECT_TRUE(entry.last_used_at);
  ASSERT_TRUE(entry.readiness);
  EXPECT_TRUE(entry.readiness->ready);
  EXPECT_EQ(entry.readiness->probe_kind, "stage_artifact_warmup");
  EXPECT_EQ(entry.readiness->message, "artifact staged and warmup completed");
  EXPECT_EQ(rig_.host->warmed, std::vector<std::string>{"gguf:org/m-GGUF"});
  EXPECT_EQ(rig_.host->hot_loaded, (std::vector<std::pair<std::string, fs::path>>{{"m", destination}}));
}

TEST_F(StagingTest, AnMlxSnapshotIsCopiedUnderItsRevisionAndNotHotLoaded) {
  auto action = stage_order("q", "org/q-MLX", "weights/model.safetensors");
  action.artifact = models::ManagedModelArtifact{models::HuggingFaceMlx{.repo = "org/q-MLX", .filename = "weights/model.safetensors"}};
  ASSERT_TRUE(stage(action));
  ASSERT_EQ(error, "no error");
  const fs::path destination = rig_.root / "q" / "abc123";
  EXPECT_EQ(test_support::read_file(destination / "weights" / "model.safetensors"), "mlx weights");
  EXPECT_EQ(rig_.state().inventory.at("q").kind, ModelRuntimeKind::Mlx);
  EXPECT_EQ(rig_.state().inventory.at("q").cached_bytes, 13u);
  EXPECT_EQ(rig_.host->warmed, std::vector<std::string>{"mlx:org/q-MLX"});
  EXPECT_TRUE(rig_.host->hot_loaded.empty());

  action.action_id = Uuid::random_v4();
  action.artifact = models::ManagedModelArtifact{models::HuggingFaceMlx{.repo = "org/q-MLX", .filename = "absent.bin"}};
  rig_.state().inventory.at("q").state = ManagedModelInventoryState::Downloading;
  stage(action);
  EXPECT_EQ(error, "staged artifact directory " + (rig_.hub / "models--org--q-MLX/snapshots/abc123").string() +
                       " did not contain expected file 'absent.bin'");
}

TEST_F(StagingTest, ARepeatedStagingKeepsTheCopyAndChecksItAgain) {
  ASSERT_TRUE(stage(stage_order("m", "org/m-GGUF")));
  const fs::path destination = rig_.root / "m" / "model-Q4_K_M.gguf";
  const ino_t first = inode_of(destination);
  // The worker's running update marks the model downloading before every staging.
  rig_.state().inventory.at("m").state = ManagedModelInventoryState::Downloading;
  const auto again = stage(stage_order("m", "org/m-GGUF", std::nullopt, crypto::sha256_hex("weights")));
  ASSERT_EQ(error, "no error");
  EXPECT_EQ(std::get<ModelActionCompleted>(*again).message, "staged model artifact");
  EXPECT_EQ(inode_of(destination), first);
  EXPECT_EQ(rig_.host->warmed.size(), 2u);

  // Staged and on disk: nothing runs at all.
  const auto at_once = stage(stage_order("m", "org/m-GGUF"));
  EXPECT_EQ(std::get<ModelActionCompleted>(*at_once).message, "model already staged locally");
  EXPECT_EQ(rig_.host->warmed.size(), 2u);
}

// A new revision that keeps its file name, as the hub's repositories do: the order's digest
// no longer matches the copy in place, so the download is copied and checked beside it, and
// replaces it in one step. A job may be using the copy in place all the while.
TEST_F(StagingTest, ANewRevisionUnderTheSameFileNameIsStagedByOneOrder) {
  ASSERT_TRUE(stage(stage_order("m", "org/m-GGUF", "model-Q4_K_M.gguf", crypto::sha256_hex("weights"))));
  const fs::path destination = rig_.root / "m" / "model-Q4_K_M.gguf";
  rig_.state().inventory.at("m").state = ManagedModelInventoryState::Downloading;
  const std::string revision(std::size_t{4} << 20, 'r');
  gguf_files_ = {{"model-Q4_K_M.gguf", revision}};

  std::atomic<bool> staging_done{false};
  std::atomic<bool> gone{false};
  std::thread watcher([&] {
    while (!staging_done) {
      if (!fs::exists(destination)) gone = true;
    }
  });
  const auto outcome = stage(stage_order("m", "org/m-GGUF", "model-Q4_K_M.gguf", crypto::sha256_hex(revision)));
  staging_done = true;
  watcher.join();
  ASSERT_EQ(error, "no error");
  EXPECT_EQ(std::get<ModelActionCompleted>(*outcome).message, "staged model artifact");
  EXPECT_EQ(rig_.state().inventory.at("m").cached_bytes, revision.size());
  EXPECT_TRUE(test_support::read_file(destination) == revision);
  EXPECT_FALSE(gone) << "the working copy was missing while the new one was staged";
  EXPECT_FALSE(fs::exists(rig_.root / "m" / "model-Q4_K_M.partial"));
  // The resident servers of the replaced bytes are stopped once the new copy stands.
  EXPECT_EQ(rig_.host->released, (std::vector<test_support::FakeModelHost::Released>{
                                     {ModelRuntimeKind::Gguf, destination, true}}));
  EXPECT_EQ(rig_.host->hot_loaded.size(), 2u);
}

TEST_F(StagingTest, AnotherArtifactOfTheModelIsRemovedOnceTheNewOneStands) {
  test_support::write_file(rig_.root / "m" / "old-Q8_0.gguf", "old weights");
  test_support::write_file(rig_.root / "m" / "model-Q4_K_M.partial", "half a copy");
  ASSERT_TRUE(stage(stage_order("m", "org/m-GGUF")));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(rig_.root / "m")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"model-Q4_K_M.gguf"});
  // A resident server of the older copy no longer holds it open.
  const fs::path old = rig_.root / "m" / "old-Q8_0.gguf";
  EXPECT_EQ(rig_.host->released, (std::vector<test_support::FakeModelHost::Released>{
                                     {ModelRuntimeKind::Gguf, old, true}, {ModelRuntimeKind::Gguf, old, false}}));
}

TEST_F(StagingTest, ACopyWithTheWrongDigestIsRemovedBeforeTheFailure) {
  const std::string wrong(64, 'a');
  stage(stage_order("m", "org/m-GGUF", "model-Q4_K_M.gguf", wrong));
  EXPECT_EQ(error, "staged artifact sha256 mismatch: expected " + wrong + ", got " + crypto::sha256_hex("weights"));
  EXPECT_FALSE(fs::exists(rig_.root / "m" / "model-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(rig_.root / "m" / "model-Q4_K_M.partial"));
  EXPECT_FALSE(rig_.state().inventory.contains("m"));
  EXPECT_TRUE(rig_.host->hot_loaded.empty());
}

// The agent may stop at any moment of a staging; what the scan at its next start would take as
// staged must have passed its digest check. A download big enough that checking it takes a
// while, and that scan made over and over meanwhile.
TEST_F(StagingTest, NoScanTakesACopyAsStagedBeforeItsDigestIsChecked) {
  gguf_files_ = {{"model-Q4_K_M.gguf", std::string(std::size_t{4} << 20, 'w')}};
  std::atomic<bool> staging_done{false};
  std::atomic<bool> taken{false};
  std::thread scanner([&] {
    while (!staging_done) {
      try {
        if (scan_managed_inventory(rig_.root).contains("m")) taken = true;
      } catch (const std::exception&) {
        // An entry renamed or removed while it was listed.
      }
    }
  });
  stage(stage_order("m", "org/m-GGUF", "model-Q4_K_M.gguf", std::string(64, 'a')));
  staging_done = true;
  scanner.join();
  EXPECT_TRUE(error.starts_with("staged artifact sha256 mismatch: expected " + std::string(64, 'a'))) << error;
  EXPECT_FALSE(taken) << "a scan took the unchecked copy as staged";
  EXPECT_TRUE(scan_managed_inventory(rig_.root).empty());
  EXPECT_TRUE(rig_.host->hot_loaded.empty());
}

TEST_F(StagingTest, BadOrdersFailWithTheirOwnText) {
  auto without_artifact = stage_order("m", "org/m");
  without_artifact.artifact.reset();
  const struct {
    models::NodeModelAction action;
    std::string error;
  } cases[] = {
      {without_artifact, "managed model action omitted artifact descriptor"},
      {stage_order("m", "--config=/etc/x"), "invalid Hugging Face repository '--config=/etc/x': expected owner/name"},
      {stage_order("m", "-o/x"), "invalid Hugging Face repository '-o/x': expected owner/name"},
      {stage_order("m", "org/../x"), "invalid Hugging Face repository 'org/../x': expected owner/name"},
      {stage_order("m", "org/m", std::nullopt, "abc"),
       "invalid staged artifact sha256 'abc': expected exactly 64 hexadecimal characters"},
      {stage_order("m", "org/m", "../../etc/passwd"),
       "artifact filename must be a relative path inside the cached snapshot"},
  };
  for (const auto& c : cases) {
    stage(c.action);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(rig_.host->warmed, std::vector<std::string>{"gguf:org/m"});  // only the file name is checked after the download
  EXPECT_FALSE(fs::exists(rig_.root / "m"));
}

// A copy staged under a name ending in ".partial" would be its own partial copy, and the next
// start would remove it as a copy in progress.
TEST_F(StagingTest, AnArtifactNamedLikeACopyInProgressIsRefused) {
  gguf_files_ = {{"model.partial", "weights"}};
  stage(stage_order("m", "org/m-GGUF", "model.partial", crypto::sha256_hex("weights")));
  EXPECT_EQ(error, "staged artifact name model.partial is reserved for copies in progress");
  EXPECT_FALSE(rig_.state().inventory.contains("m"));
  EXPECT_TRUE(!fs::exists(rig_.root / "m") || fs::is_empty(rig_.root / "m"));
}

TEST_F(StagingTest, ADownloadThatLeftNothingUsableFails) {
  gguf_files_ = {{"README.md", "no weights"}};
  stage(stage_order("m", "org/m-GGUF"));
  EXPECT_EQ(error, "model 'org/m-GGUF' was not found in the Hugging Face cache after warmup");
  gguf_files_ = {{"model-Q4_K_M.gguf", "weights"}};
  stage(stage_order("m", "org/m-GGUF", "other.gguf"));
  EXPECT_EQ(error, "model 'org/m-GGUF' was not found in the Hugging Face cache after warmup");
}

}  // namespace
}  // namespace zarn::model_cache
