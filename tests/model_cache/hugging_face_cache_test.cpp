#include <gtest/gtest.h>

#include <filesystem>

#include "src/model_cache/hugging_face_cache.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using config::Environment;

TEST(HuggingFaceCacheRoot, HubCacheThenHfHomeThenHome) {
  EXPECT_EQ(hugging_face_cache_root(Environment::fixed({{"HUGGINGFACE_HUB_CACHE", ""}, {"HF_HOME", "/h"}})), fs::path(""));
  EXPECT_EQ(hugging_face_cache_root(Environment::fixed({{"HF_HOME", "/data/hf"}, {"HOME", "/home/u"}})), "/data/hf/hub");
  EXPECT_EQ(hugging_face_cache_root(Environment::fixed({{"HOME", "/home/u"}})), "/home/u/.cache/huggingface/hub");
  EXPECT_EQ(hugging_face_cache_root(Environment::fixed({})), "./.cache/huggingface/hub");
}

class HuggingFaceCacheTest : public ::testing::Test {
 protected:
  fs::path snapshot(const std::string& revision) const {
    return hugging_face_snapshots_dir(hub_.path(), "org/model-GGUF") / revision;
  }
  void add(const std::string& revision, const std::string& file) const {
    test_support::write_file(snapshot(revision) / file, "gguf");
  }
  std::optional<fs::path> model(std::string_view specification, std::optional<std::string> revision = std::nullopt,
                                std::optional<std::string> artifact = std::nullopt) const {
    return resolve_hugging_face_cached_model_path_with_artifact(
        specification, revision, artifact, Environment::fixed({{"HUGGINGFACE_HUB_CACHE", hub_.path().string()}}));
  }

  test_support::TempDir hub_;
};

TEST_F(HuggingFaceCacheTest, TheGreatestSnapshotOrTheNamedRevisionIsUsed) {
  EXPECT_EQ(resolve_hugging_face_cached_snapshot_path_with_revision_from_root(hub_.path(), "org/model-GGUF", {}), std::nullopt);
  add("aaa", "model.gguf");
  add("bbb", "model.gguf");
  fs::create_directory_symlink(snapshot("gone"), snapshot("zzz"));
  const struct {
    std::optional<std::string> revision;
    std::optional<fs::path> expected;
  } cases[] = {{std::nullopt, snapshot("bbb")}, {" ", snapshot("bbb")}, {"aaa", snapshot("aaa")}, {"ccc", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_hugging_face_cached_snapshot_path_with_revision_from_root(hub_.path(), "org/model-GGUF:Q4", c.revision),
              c.expected)
        << c.revision.value_or("-");
  }
}

TEST_F(HuggingFaceCacheTest, TheModelFileFollowsTheQuantizationAndSkipsProjectors) {
  add("bbb", "mmproj-model-f16.gguf");
  EXPECT_EQ(model("org/model-GGUF"), snapshot("bbb") / "mmproj-model-f16.gguf");
  add("bbb", "model-Q8_0.gguf");
  add("bbb", "model-Q4_K_M-00001-of-00002.GGUF");
  add("bbb", "notes.txt");
  add("aaa", "model-Q5_K_S.gguf");
  EXPECT_EQ(model("org/model-GGUF"), snapshot("bbb") / "model-Q4_K_M-00001-of-00002.GGUF");
  EXPECT_EQ(model("org/model-GGUF:q8_0"), snapshot("bbb") / "model-Q8_0.gguf");
  EXPECT_EQ(model("org/model-GGUF:Q5_K_S"), snapshot("aaa") / "model-Q5_K_S.gguf");
  EXPECT_EQ(model("org/model-GGUF:Q2_K"), std::nullopt);
  EXPECT_EQ(model("org/other"), std::nullopt);
}

TEST_F(HuggingFaceCacheTest, AnArtifactNameIsLookedUpInsideTheSnapshotsOnly) {
  add("aaa", "sub/model.gguf");
  fs::create_directories(snapshot("bbb") / "sub" / "model.gguf");
  EXPECT_EQ(model("org/model-GGUF", std::nullopt, " sub/model.gguf "), snapshot("aaa") / "sub/model.gguf");
  EXPECT_EQ(model("org/model-GGUF", std::nullopt, "  "), std::nullopt);
  for (const char* escaping : {"/etc/passwd", "../aaa/sub/model.gguf", "sub/../../x.gguf"}) {
    EXPECT_EQ(test_support::error_text([&] { model("org/model-GGUF", std::nullopt, escaping); }),
              "artifact filename must be a relative path inside the cached snapshot")
        << escaping;
  }
}

}  // namespace
}  // namespace zarn::model_cache
