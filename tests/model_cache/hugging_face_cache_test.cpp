/*
 * Checks how a Hugging Face hub cache on disk is located and searched, and how configured model
 * sources are rated against it. The cache root comes from environment variables, a repository's
 * snapshots folder from the root, then one snapshot, then one model file inside it. The fixture
 * points the lookups at a temporary hub through a fixed environment, so a test first writes its
 * snapshots there and then resolves repository texts. Absent content comes back as nullopt or
 * Cold, while a snapshots path that cannot be listed raises an error, which the state report turns
 * into Unknown and a log line.
 */
#include <gtest/gtest.h>

#include "src/model_cache/hugging_face_cache.hpp"
#include "src/model_cache/source_cache_states.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/hub_cache.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using config::Environment;

// A variable set to the empty string still counts as set: the first case yields an empty root
// although HF_HOME is there. HF_HOME gets "hub" appended, HOME gets ".cache/huggingface/hub", and
// with no variables "." stands in for HOME.
TEST(HubCacheRoot, TheFirstVariableSetWins) {
  const struct {
    Environment::Variables env;
    fs::path root;
  } cases[] = {
      {{{"HUGGINGFACE_HUB_CACHE", ""}, {"HF_HOME", "/data/hf"}}, ""},
      {{{"HUGGINGFACE_HUB_CACHE", "/hub"}, {"HOME", "/home/u"}}, "/hub"},
      {{{"HF_HOME", "/data/hf"}, {"HOME", "/home/u"}}, "/data/hf/hub"},
      {{{"HOME", "/home/u"}}, "/home/u/.cache/huggingface/hub"},
      {{}, "./.cache/huggingface/hub"},
  };
  for (const auto& c : cases) EXPECT_EQ(hugging_face_cache_root(Environment::fixed(c.env)), c.root);
  // The slash of the repository id becomes "--" in the folder name, so "org/name" maps to
  // "models--org--name".
  EXPECT_EQ(hugging_face_snapshots_dir("/hub", "org/name"), fs::path("/hub/models--org--name/snapshots"));
}

class HubCacheTest : public ::testing::Test {
 protected:
  std::optional<fs::path> snapshot(std::string_view repository_text, std::optional<std::string> revision = std::nullopt) {
    return resolve_hugging_face_cached_snapshot_path_with_revision(repository_text, revision, env_);
  }
  std::optional<fs::path> model_file(std::string_view repository_text, std::optional<std::string> revision = std::nullopt,
                                     std::optional<std::string> artifact = std::nullopt) {
    return resolve_hugging_face_cached_model_path_with_artifact(repository_text, revision, artifact, env_);
  }

  test_support::TempDir hub_;
  // Declared after hub_ because members are initialized in declaration order and this initializer
  // reads hub_.path().
  Environment env_ = Environment::fixed({{"HUGGINGFACE_HUB_CACHE", hub_.path().string()}});
};

TEST_F(HubCacheTest, SnapshotsAreTakenGreatestNameFirstOrByRevision) {
  const fs::path aaa = test_support::write_hub_snapshot(hub_.path(), "org/m", "aaa", {{"x.gguf", "x"}});
  const fs::path bbb = test_support::write_hub_snapshot(hub_.path(), "org/m", "bbb", {{"x.gguf", "x"}});
  // "linked" sorts above "bbb" and "aaa", so the link is the expected pick, returned under its own
  // path and not as its target aaa.
  fs::create_directory_symlink(aaa, aaa.parent_path() / "linked");
  // This dangling link and the plain file below sort above "linked"; without the check for a real
  // directory one of them would win.
  fs::create_directory_symlink(hub_ / "gone", aaa.parent_path() / "zzz-dangling");
  test_support::write_file(aaa.parent_path() / "zzz-file", "not a snapshot");

  // The ":Q4_K_M" suffix is cut off to find the repository folder and does not filter snapshots
  // here, as x.gguf carries no such name.
  EXPECT_EQ(snapshot("org/m:Q4_K_M"), aaa.parent_path() / "linked");
  EXPECT_EQ(snapshot("org/m", " bbb "), bbb);
  EXPECT_EQ(snapshot("org/m", "aaa"), aaa);
  // A named revision that is absent gives nothing, with no fallback to another snapshot; a blank
  // one, below, counts as not given.
  EXPECT_EQ(snapshot("org/m", "ccc"), std::nullopt);
  EXPECT_EQ(snapshot("org/m", "  "), aaa.parent_path() / "linked");
  EXPECT_EQ(snapshot("org/absent"), std::nullopt);
}

TEST_F(HubCacheTest, TheModelFileIsChosenByQuantizationSkippingProjectors) {
  const fs::path older = test_support::write_hub_snapshot(hub_.path(), "org/model-GGUF", "111",
                                                         {{"model-Q8_0.gguf", "q8"}});
  const fs::path newer = test_support::write_hub_snapshot(
      hub_.path(), "org/model-GGUF", "222",
      {{"mmproj-model-f16.gguf", "p"}, {"model-Q4_K_M-00001-of-00002.gguf", "a"},
       {"model-Q4_K_M-00002-of-00002.gguf", "b"}, {"README.md", "r"}});
  fs::create_directory(newer / "nested.gguf");

  // The quantization matches regardless of case, and of the two shards the first, 00001-of-00002,
  // is returned.
  EXPECT_EQ(model_file("org/model-GGUF:q4_k_m"), newer / "model-Q4_K_M-00001-of-00002.gguf");
  // "mmproj-model-f16.gguf" sorts before "model-...", so taking the first GGUF name without
  // skipping projectors would return the wrong file.
  EXPECT_EQ(model_file("org/model-GGUF"), newer / "model-Q4_K_M-00001-of-00002.gguf");
  // A quantization the greatest snapshot lacks falls through to the next one.
  EXPECT_EQ(model_file("org/model-GGUF:Q8_0"), older / "model-Q8_0.gguf");
  EXPECT_EQ(model_file("org/model-GGUF:Q2_K"), std::nullopt);

  const fs::path only = test_support::write_hub_snapshot(hub_.path(), "org/proj", "1", {{"MMPROJ.GGUF", "p"}});
  // A projector is still returned when the repository holds no other GGUF file, and the upper-case
  // extension is recognized.
  EXPECT_EQ(model_file("org/proj"), only / "MMPROJ.GGUF");
}

TEST_F(HubCacheTest, AnArtifactNameIsLookedUpInsideTheSnapshotsOnly) {
  const fs::path snap = test_support::write_hub_snapshot(hub_.path(), "org/m", "abc",
                                                        {{"sub/model.gguf", "m"}, {"dir/model.gguf/x", "x"}});
  EXPECT_EQ(model_file("org/m", std::nullopt, "sub/model.gguf"), snap / "sub/model.gguf");
  // The name is trimmed but not normalized: path comparison is lexical, so the "./" must survive
  // in the result.
  EXPECT_EQ(model_file("org/m", "abc", " ./sub/model.gguf "), snap / "./sub/model.gguf");
  // dir/model.gguf exists as a directory, because the setup writes a file x below it, and a
  // directory is no artifact.
  EXPECT_EQ(model_file("org/m", std::nullopt, "dir/model.gguf"), std::nullopt);
  EXPECT_EQ(model_file("org/m", std::nullopt, "  "), std::nullopt);  // blank: the first GGUF file, none here
  // The last name starts inside the snapshot, but its two ".." steps undo "sub" and then climb one
  // level above the snapshot.
  for (const char* escaping : {"/etc/passwd", "../../x.gguf", "sub/../../x"}) {
    EXPECT_EQ(test_support::error_text([&] { model_file("org/m", std::nullopt, escaping); }),
              "artifact filename must be a relative path inside the cached snapshot")
        << escaping;
  }
  // A cache without the repository says nothing about the name.
  EXPECT_EQ(model_file("org/absent", std::nullopt, "/etc/passwd"), std::nullopt);
}

TEST_F(HubCacheTest, UnlistableDirectoriesAreErrors) {
  // A regular file in place of the snapshots folder makes the listing fail, unlike an absent
  // folder, which is an ordinary miss.
  test_support::write_file(hub_ / "models--org--m" / "snapshots", "a file");
  const std::string unreadable = "failed to read " + (hub_ / "models--org--m" / "snapshots").string() + ": Not a directory";
  EXPECT_EQ(test_support::error_text([&] { snapshot("org/m"); }), unreadable);
  EXPECT_EQ(test_support::error_text([&] { model_file("org/m"); }), unreadable);
}

TEST_F(HubCacheTest, CacheStatesOfConfiguredSources) {
  test_support::write_hub_snapshot(hub_.path(), "org/gguf-GGUF", "1", {{"gguf-Q4_0.gguf", "g"}});
  test_support::write_hub_snapshot(hub_.path(), "org/x-MLX", "1", {{"config.json", "{}"}});
  test_support::write_file(hub_ / "models--org--broken" / "snapshots", "a file");
  test_support::write_file(hub_ / "local.gguf", "l");
  // Source b is Cold although its repository is cached, since no file there matches Q8_0. Source c
  // is Cached with just a config.json, so an MLX source needs no GGUF file.
  const ModelSourceTable sources{
      {"a", {ModelRuntimeKind::Gguf, HuggingFaceModel{"org/gguf-GGUF:Q4_0"}}},
      {"b", {ModelRuntimeKind::Gguf, HuggingFaceModel{"org/gguf-GGUF:Q8_0"}}},
      {"c", {ModelRuntimeKind::Mlx, HuggingFaceModel{"org/x-MLX"}}},
      {"d", {ModelRuntimeKind::Mlx, HuggingFaceModel{"org/y-MLX"}}},
      {"e", {ModelRuntimeKind::Gguf, HuggingFaceModel{"org/broken"}}},
      {"f", {ModelRuntimeKind::Gguf, LocalModel{hub_ / "local.gguf"}}},
      {"g", {ModelRuntimeKind::Gguf, LocalModel{hub_ / "gone.gguf"}}},
  };
  test_support::LogCapture log;
  using enum models::NodeModelCacheState;
  // The failure on e does not end the pass: f and g after it still get their states.
  EXPECT_EQ(model_cache_states(sources, env_), (std::vector<models::NodeModelCacheStateReport>{
                                                   {"a", Cached}, {"b", Cold}, {"c", Cached}, {"d", Cold},
                                                   {"e", Unknown}, {"f", Cached}, {"g", Cold}}));
  // The whole log is compared, so the cold sources b, d and g must log nothing.
  EXPECT_EQ(log.text(), "warning failed to inspect local model cache state model=e error=\"failed to read " +
                            (hub_ / "models--org--broken" / "snapshots").string() + ": Not a directory\"\n");
}

}  // namespace
}  // namespace zarn::model_cache
