// A managed MLX model staged through the runtime: the MLX helper's warm-up (the embedded helper
// script under the stand-in Python packages) downloads the repository into a private hub cache,
// and the staging copies that snapshot into the managed cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

namespace fs = std::filesystem;
using models::NodeModelActionState;
using test_support::run_async;

// The macro is a string literal set at build time, so the compiler joins it with the path that
// follows.
const std::string kMlxStandInPython = ZARN_FIXTURES_DIR "/mlx_python/python3-standin";

// Holds the directories and environment variables that one staging needs, and helpers to order it
// and read the result. The helper process learns from the environment where its hub cache is,
// which files to put there and under which revision, so the variables have to be in place before
// `stage` runs.
class MlxStagingTest : public ::testing::Test {
 protected:
  // A runtime with managed models on over the private cache, running the helper with `python`.
  LlamaCliRuntime staging_runtime(const std::string& python) const {
    // No model sources are passed, and managed mode is switched on explicitly because this path
    // does not go through `from_config`.
    return {config::Cli{.managed_models = true,
                        .model_cache_root = cache_.string(),
                        .mlx_python_path = python,
                        .inference_timeout_secs = 30},
            test_support::test_runtime().executor(), {}};
  }

  // The order's updates after the worker it started has ended.
  static std::vector<models::NodeModelActionUpdate> stage(const LlamaCliRuntime& runtime,
                                                          const models::NodeModelAction& order) {
    // Reconciling only starts the work and hands back its worker. Joining that worker before
    // taking the updates makes sure that the last one is the final state and not a progress step.
    const async::TaskHandle worker = run_async(runtime.reconcile_model_actions({order}));
    run_async(worker.join());
    return run_async(runtime.take_model_action_updates());
  }

  // Without a revision the order accepts what the helper downloads, and without a digest there is
  // no expected value to compare the copy with.
  static models::NodeModelAction mlx_order(std::optional<std::string> revision = std::nullopt,
                                           std::optional<std::string> sha256 = std::nullopt) {
    return {.action_id = Uuid::random_v4(),
            .model = "q-mlx",
            .kind = models::NodeModelActionKind::StageForDemand,
            .artifact = models::ManagedModelArtifact{models::HuggingFaceMlx{
                .repo = "org/q-MLX", .revision = std::move(revision), .filename = "weights/model.safetensors",
                .sha256 = std::move(sha256)}}};
  }

  static model_cache::ManagedInventory inventory(const LlamaCliRuntime& runtime) {
    // The state is a parameter and not a capture, so the coroutine frame holds its own shared
    // handle. The inventory is copied out while the lock guard still lives, and callers can read
    // the copy without a lock.
    return run_async([](model_cache::SharedManagedState state) -> boost::asio::awaitable<model_cache::ManagedInventory> {
      co_return (co_await state->lock())->inventory;
    }(runtime.managed_state()));
  }

  // Declared first because the paths below are built from it; members are destroyed in reverse
  // order, so the directory goes last.
  test_support::TempDir dir_;
  const fs::path cache_ = dir_ / "models";
  const fs::path hub_ = dir_ / "hub";
  const test_support::ScopedEnv hub_env_{"HUGGINGFACE_HUB_CACHE", hub_.string()};
  // A map sorted by path, which is the order that the directory digest needs: `a.txt`,
  // `config.json`, `weights/model.safetensors`. It must stay above `snapshot_env_`, whose value is
  // made from it.
  const std::map<std::string, std::string> files_{
      {"config.json", R"({"model_type": "qwen3"})"}, {"weights/model.safetensors", "mlx weights"}, {"a.txt", "a"}};
  const test_support::ScopedEnv snapshot_env_{"STANDIN_MLX_SNAPSHOT", nlohmann::json(files_).dump()};
  const test_support::ScopedEnv revision_env_{"STANDIN_MLX_REVISION", "5f2c9e1"};
};

TEST_F(MlxStagingTest, TheHelpersDownloadIsCopiedFromTheHubCacheAndVerified) {
  // The directory digest: each file's relative path, a 0 byte, its content, a 0 byte, in path order.
  std::string digest_input;
  // The zero byte has to be a char: as the string literal "\0" it would append nothing. The input
  // starts with `a.txt`, 0, `a`, 0, then goes on with `config.json`.
  for (const auto& [name, content] : files_) digest_input += name + '\0' + content + '\0';
  const LlamaCliRuntime runtime = staging_runtime(kMlxStandInPython);
  // With both values given, the order completes only if the right revision was fetched and the
  // copied files match the digest.
  const models::NodeModelAction order = mlx_order("5f2c9e1", crypto::sha256_hex(digest_input));

  const auto updates = stage(runtime, order);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().state, NodeModelActionState::Completed) << updates.back().failure.value_or("");
  EXPECT_EQ(updates.back().message, "staged model artifact");

  const fs::path snapshot = hub_ / "models--org--q-MLX" / "snapshots" / "5f2c9e1";
  // Confirms that the source really is made of links; otherwise the check below that the copy has
  // none would prove nothing.
  ASSERT_TRUE(fs::is_symlink(snapshot / "config.json")) << "the download links its snapshot into blobs";
  // The staged path is the cache root, then the model id of the order, then the revision, not the
  // repository name used in the hub cache.
  const fs::path staged = cache_ / "q-mlx" / "5f2c9e1";
  std::uint64_t bytes = 0;
  for (const auto& [name, content] : files_) {
    EXPECT_FALSE(fs::is_symlink(staged / name)) << name << ": the copy must not point back into the hub cache";
    EXPECT_EQ(test_support::read_file(staged / name), content) << name;
    // Adds up to 35 bytes: 1 for `a.txt`, 23 for `config.json` and 11 for the weights. The
    // inventory entry and the last update must both report this sum.
    bytes += content.size();
  }
  const auto models = inventory(runtime);
  ASSERT_TRUE(models.contains("q-mlx"));
  EXPECT_EQ(models.at("q-mlx").state, models::ManagedModelInventoryState::Staged);
  EXPECT_EQ(models.at("q-mlx").kind, model_cache::ModelRuntimeKind::Mlx);
  EXPECT_EQ(models.at("q-mlx").staged_path, staged);
  EXPECT_EQ(models.at("q-mlx").cached_bytes, bytes);
  EXPECT_EQ(updates.back().cached_bytes, bytes);

  // A job on the model now runs on the staged directory.
  const model_cache::ModelSource source = run_async(runtime.resolve_model_source("q-mlx"));
  EXPECT_EQ(source.runtime_kind, model_cache::ModelRuntimeKind::Mlx);
  EXPECT_EQ(std::get<model_cache::LocalModel>(source.location).path, staged);
}

// Covers failures in the order a warm-up can meet them: the helper can't start, exits with an
// error, replies with something unreadable, or succeeds without leaving the wanted snapshot. An
// order ends as Failed with the cause in each, and the inventory entry is marked Failed too.
TEST_F(MlxStagingTest, AWarmupThatFailsOrLeavesNothingFailsTheOrderWithItsCause) {
  const std::string context = "failed to warm MLX Hugging Face model cache for org/q-MLX: ";
  const struct {
    const char* name;
    std::string python;
    // Laid over the fixture's variables for one case. An empty optional takes the place of the
    // fixture's snapshot, so the helper has no files to download.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> revision;
    std::string failure_start;
    // An empty text is found at position 0 of any string, so cases without a second fragment pass
    // this check.
    std::string failure_holds;
  } cases[] = {
      {"no interpreter", (dir_ / "no-python").string(), {}, std::nullopt,
       context + "failed to spawn MLX helper via " + (dir_ / "no-python").string() + ": ", ""},
      {"loading fails", kMlxStandInPython, {{"STANDIN_MLX_LOAD", "fail"}}, std::nullopt,
       context + "MLX helper exited with status Some(1): Traceback", "scripted load failure for org/q-MLX"},
      {"a reply that is no JSON", kMlxStandInPython, {{"STANDIN_MLX_LOAD", "chatter"}}, std::nullopt,
       context + "MLX helper returned invalid JSON", ""},
      {"nothing downloaded", kMlxStandInPython, {{"STANDIN_MLX_SNAPSHOT", std::nullopt}}, std::nullopt,
       "model 'org/q-MLX' was not found in the Hugging Face cache after warmup", ""},
      {"another revision downloaded", kMlxStandInPython, {}, "0000000",
       "model 'org/q-MLX' was not found in the Hugging Face cache after warmup", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    // These objects must outlive `stage`, since the helper is started in there and reads the
    // variables then; they are held by pointer so that the vector can grow without moving them.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
    const LlamaCliRuntime runtime = staging_runtime(c.python);
    const auto updates = stage(runtime, mlx_order(c.revision));
    ASSERT_FALSE(updates.empty()) << c.name;
    EXPECT_EQ(updates.back().state, NodeModelActionState::Failed) << c.name;
    const std::string failure = updates.back().failure.value_or("");
    EXPECT_TRUE(failure.starts_with(c.failure_start)) << c.name << ": " << failure;
    EXPECT_NE(failure.find(c.failure_holds), std::string::npos) << c.name << ": " << failure;
    EXPECT_EQ(inventory(runtime).at("q-mlx").state, models::ManagedModelInventoryState::Failed) << c.name;
    // A failed order must not leave a directory at the place where a staged model would be.
    EXPECT_FALSE(fs::exists(cache_ / "q-mlx" / "5f2c9e1")) << c.name;
    // The cases share one hub cache. A snapshot left by an earlier case could be found by the
    // "nothing downloaded" one and let its order succeed.
    fs::remove_all(hub_);
  }
}

}  // namespace
}  // namespace zarn::runtime
