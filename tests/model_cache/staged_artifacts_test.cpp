/*
 * Checks how model artifacts are copied into the managed cache, replaced, removed, measured and
 * verified, using real files in a temporary directory. The first tests cover the rules for names
 * and paths, which the file operations rely on to stay below the cache root. The rest follow one
 * idea: unfinished work carries a ".partial" name, and a finished artifact appears under its own
 * name in one step, so an inventory scan does not take half a copy for a staged model. Expected
 * failures are compared by their full text, and "no error" stands for success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/crypto/digest.hpp"
#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/managed_names.hpp"
#include "src/model_cache/staged_artifacts.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::model_cache {
namespace {

namespace fs = std::filesystem;
using test_support::error_text;
using test_support::read_file;
using test_support::write_file;

TEST(ManagedNames, ModelIdsAreOnePlainPathComponent) {
  // Three dots are an ordinary name; "." and ".." are refused because they would lead to the
  // directory itself or its parent.
  for (const std::string_view id : {"gemma-3-1b-it-q4_k_m", "qwen3.6:27b", "A.b_c-D", "..."}) {
    EXPECT_TRUE(is_valid_managed_model_id(id)) << id;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the id with a NUL inside is tested as three
  // characters. As a C string it would end after "a" and pass.
  for (const std::string_view id : {""sv, "."sv, ".."sv, "/etc"sv, "a/b"sv, "a\\b"sv, "../x"sv, "with space"sv, "-\n"sv,
                                    "a\0b"sv, "é"sv}) {
    EXPECT_FALSE(is_valid_managed_model_id(id)) << id;
  }
}

// A tag after a colon may follow the name. A leading hyphen is refused because a command-line tool
// could read such a repository as an option, and ".." because it would climb out when used as a
// path.
TEST(ManagedNames, RepositoriesAreOwnerSlashName) {
  for (const char* repo : {"ggml-org/gemma-3-1b-it-GGUF", "org/model-GGUF:Q4_K_M", "a.b/c_d"}) {
    EXPECT_EQ(error_text([&] { check_repository_name(repo); }), "no error") << repo;
  }
  for (const char* repo : {"", "org", "-rf/x", "--help/x", "org/", "/name", "org/../x", "../x", "org/a/b", "org/..",
                           "org/na me", "org/x;rm"}) {
    EXPECT_EQ(error_text([&] { check_repository_name(repo); }),
              fmt::format("invalid Hugging Face repository '{}': expected owner/name", repo))
        << repo;
  }
}

// Dot segments are resolved before the comparison, so "/cache/a/../m" counts as "/cache/m" while
// "/cache/../etc" is outside. Whole components are compared, not text: "/cache2/m" shares the
// prefix but is refused. The root itself does not pass either, with or without a trailing slash.
TEST(ManagedNames, OnlyPathsStrictlyBelowTheRootPass) {
  for (const char* path : {"/cache/m", "/cache/m/x.gguf", "/cache/./m", "/cache/a/../m"}) {
    EXPECT_EQ(error_text([&] { ensure_inside_cache_root("/cache", path); }), "no error") << path;
  }
  // A relative root accepts a relative path below it, whereas "cache/m" under the absolute root is
  // refused further down.
  EXPECT_EQ(error_text([&] { ensure_inside_cache_root("cache", "cache/m"); }), "no error");
  for (const char* path : {"/cache", "/cache/", "/cache/..", "/cache/../etc", "/etc", "/cache2/m", "cache/m", "/"}) {
    EXPECT_EQ(error_text([&] { ensure_inside_cache_root("/cache/", path); }),
              fmt::format("{} lies outside the managed model cache /cache/", path))
        << path;
  }
}

// The last extension is replaced, and a name without one gets the ending added. Two artifacts that
// differ just in their extension therefore share one partial name.
TEST(StagedArtifacts, CopiesAreNamedPartialUntilRenamed) {
  EXPECT_EQ(partial_copy_path("/c/m/model-Q4_K_M.gguf"), fs::path("/c/m/model-Q4_K_M.partial"));
  EXPECT_EQ(partial_copy_path("/c/m/abc123"), fs::path("/c/m/abc123.partial"));
  EXPECT_EQ(partial_copy_path("/c/m/a.b.gguf"), fs::path("/c/m/a.b.partial"));
}

// The cache root is a subdirectory of the temporary one, so tests can put sources and victims
// beside it. It is not created here; it comes into being when something is first written below it.
class StagedArtifactsTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  const fs::path root_ = dir_ / "cache";
};

TEST_F(StagedArtifactsTest, AFileIsCopiedOverLeftoversAndAnEarlierCopy) {
  write_file(dir_ / "hub" / "blob", "new model");
  fs::create_directories(dir_ / "hub" / "snap");
  // The relative target is resolved from the link's own directory, so "../blob" means hub/blob.
  fs::create_symlink("../blob", dir_ / "hub" / "snap" / "model.gguf");
  // Leftovers of a stopped staging must neither block the new copy nor end up in it.
  write_file(root_ / "m" / "model.partial", "interrupted copy");
  write_file(root_ / "m" / "model.gguf", "old model");

  stage_artifact_path(root_, dir_ / "hub" / "snap" / "model.gguf", root_ / "m" / "model.gguf");
  EXPECT_EQ(read_file(root_ / "m" / "model.gguf"), "new model");
  // The copy must hold the bytes themselves: a link would break as soon as the blob it points to
  // was deleted.
  EXPECT_FALSE(fs::is_symlink(root_ / "m" / "model.gguf"));
  EXPECT_FALSE(fs::exists(root_ / "m" / "model.partial"));
}

TEST_F(StagedArtifactsTest, ADirectoryIsCopiedWholeWithLinksFollowed) {
  write_file(dir_ / "blobs" / "w", "weights");
  write_file(dir_ / "snap" / "config.json", "{}");
  fs::create_symlink(dir_ / "blobs" / "w", dir_ / "snap" / "model.safetensors");
  // If the copy were made into this old directory without clearing it, the rename would carry
  // "stale" into the finished artifact.
  fs::create_directories(root_ / "m" / "abc.partial" / "stale");

  // replaced tells the caller whether an earlier copy stood under the destination name: false for
  // this first staging, true for the repeated one below.
  EXPECT_FALSE(stage_artifact_path(root_, dir_ / "snap", root_ / "m" / "abc").replaced);
  EXPECT_EQ(read_file(root_ / "m" / "abc" / "model.safetensors"), "weights");
  EXPECT_EQ(read_file(root_ / "m" / "abc" / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(root_ / "m" / "abc" / "stale"));
  EXPECT_FALSE(fs::exists(root_ / "m" / "abc.partial"));

  // Staged again over itself, beside what an interrupted removal left: the new copy replaces the
  // earlier one whole, and nothing else stays.
  write_file(dir_ / "snap" / "config.json", "{\"v\":2}");
  // A file the new snapshot does not have. Copying into the existing directory would leave it
  // behind, so its absence from the listing shows that the directory was exchanged as a whole.
  write_file(root_ / "m" / "abc" / "extra", "of the earlier copy");
  write_file(root_ / "m" / "abc.removing.partial" / "x", "left by a crash");
  EXPECT_TRUE(stage_artifact_path(root_, dir_ / "snap", root_ / "m" / "abc").replaced);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "m")) {
    left.push_back(entry.path().lexically_relative(root_ / "m").string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"abc", "abc/config.json", "abc/model.safetensors"}));
  EXPECT_EQ(read_file(root_ / "m" / "abc" / "config.json"), "{\"v\":2}");

  // The message names the partial path as the target, because that is where the copy was being
  // written when the source turned out to be missing.
  EXPECT_EQ(error_text([&] { stage_artifact_path(root_, dir_ / "missing", root_ / "m" / "x.gguf"); }),
            "failed to copy staged model from " + (dir_ / "missing").string() + " to " +
                (root_ / "m" / "x.partial").string() + ": No such file or directory");
}

TEST_F(StagedArtifactsTest, NothingOutsideTheCacheIsTouched) {
  write_file(dir_ / "victim.gguf", "keep me");
  write_file(dir_ / "source.gguf", "model");
  // As text this path begins with the root, but once ".." is resolved it is the victim beside it.
  const fs::path outside = root_ / ".." / "victim.gguf";
  const std::string refused = outside.string() + " lies outside the managed model cache " + root_.string();
  EXPECT_EQ(error_text([&] { stage_artifact_path(root_, dir_ / "source.gguf", outside); }), refused);
  EXPECT_EQ(error_text([&] { remove_staged_artifact_path(root_, outside); }), refused);
  // The root is refused as well, so one bad path cannot delete the whole cache.
  EXPECT_EQ(error_text([&] { remove_staged_artifact_path(root_, root_); }),
            root_.string() + " lies outside the managed model cache " + root_.string());
  EXPECT_EQ(read_file(dir_ / "victim.gguf"), "keep me");
  // Shows that the check comes before the copy, which would have started by writing this file.
  EXPECT_FALSE(fs::exists(dir_ / "victim.partial"));
}

// The agent may stop at any moment of a removal: a directory left half removed under its name
// would be loaded as staged at the next start. A directory of many files, and the scan of the
// next start made over and over meanwhile.
TEST_F(StagedArtifactsTest, NoScanSeesADirectoryHalfRemoved) {
  // Each file holds one byte, so the intact directory measures exactly 2000 bytes, spread over 20
  // subdirectories of 100 files.
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) write_file(root_ / "q" / "abc" / std::to_string(i % 20) / std::to_string(i), "w");
  std::atomic<bool> removed{false};
  std::atomic<bool> half_seen{false};
  std::thread scanner([&] {
    while (!removed) {
      try {
        const ManagedInventory inventory = scan_managed_inventory(root_);
        // A smaller total under the final name means that files were deleted before the directory
        // was renamed out of the scan's sight. The model being absent, or complete, is fine.
        if (inventory.contains("q") && inventory.at("q").cached_bytes < kFiles) half_seen = true;
      } catch (const std::exception&) {
        // An entry removed while it was listed.
      }
    }
  });
  remove_staged_artifact_path(root_, root_ / "q" / "abc");
  removed = true;
  // The thread uses local variables of this test, so it must have ended before they go and before
  // half_seen is judged.
  scanner.join();
  EXPECT_FALSE(half_seen) << "a scan took a half-removed directory as staged";
  // Just the artifact goes. The model's own directory stays behind, empty.
  EXPECT_TRUE(fs::is_empty(root_ / "q"));
}

TEST_F(StagedArtifactsTest, RemovalTakesDirectoriesWholeAndLinksThemselves) {
  write_file(root_ / "m" / "snap" / "a" / "b", "x");
  write_file(dir_ / "elsewhere" / "keep", "x");
  fs::create_directories(root_ / "l");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "l" / "linked");

  remove_staged_artifact_path(root_, root_ / "m" / "snap");
  EXPECT_FALSE(fs::exists(root_ / "m" / "snap"));
  remove_staged_artifact_path(root_, root_ / "l" / "linked");
  // symlink_status looks at the link and not its target, so the check concerns the link itself
  // whatever it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "l" / "linked")));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "keep"));
  EXPECT_EQ(error_text([&] { remove_staged_artifact_path(root_, root_ / "m" / "gone.gguf"); }),
            "failed to remove staged model " + (root_ / "m" / "gone.gguf").string() + ": No such file or directory");
}

// The link to big.bin adds 1000 bytes to the 3 of "a" and the 2 of "b", which makes 1005. The link
// "loop" leads back to the tree being measured; followed without a memory of visited directories,
// it would count the same files again.
TEST_F(StagedArtifactsTest, SizesFollowLinksButCountALinkCycleOnce) {
  write_file(dir_ / "big.bin", std::string(1000, 'x'));
  write_file(dir_ / "tree" / "a", "123");
  write_file(dir_ / "tree" / "sub" / "b", "45");
  fs::create_symlink(dir_ / "big.bin", dir_ / "tree" / "link");
  fs::create_directory_symlink(dir_ / "tree", dir_ / "tree" / "sub" / "loop");
  EXPECT_EQ(staged_path_size_bytes(dir_ / "tree"), 1005u);
  EXPECT_EQ(staged_path_size_bytes(dir_ / "big.bin"), 1000u);
  EXPECT_EQ(error_text([&] { staged_path_size_bytes(dir_ / "nothing"); }),
            "failed to inspect " + (dir_ / "nothing").string() + ": No such file or directory");
}

// For a file, the expected name is matched against the last components of its path, so both
// "model.gguf" and "sub/model.gguf" fit. For a directory it is looked up relative to that
// directory, so "model.gguf" is not found when it lies in "sub". A blank name skips the check, and
// one that climbs with ".." is refused before any comparison.
TEST_F(StagedArtifactsTest, TheExpectedFileNameIsCheckedComponentByComponent) {
  write_file(dir_ / "snap" / "sub" / "model.gguf", "m");
  const fs::path file = dir_ / "snap" / "sub" / "model.gguf";
  const struct {
    fs::path source;
    std::string expected;
    std::string error;
  } cases[] = {
      {file, "model.gguf", "no error"},
      {file, "sub/model.gguf", "no error"},
      {file, " ", "no error"},
      {file, "other.gguf", "staged artifact filename mismatch: expected 'other.gguf', got 'model.gguf'"},
      {file, "other/model.gguf", "staged artifact filename mismatch: expected 'other/model.gguf', got 'model.gguf'"},
      {file, "../x", "artifact filename must be a relative path inside the cached snapshot"},
      {dir_ / "snap", "sub/model.gguf", "no error"},
      {dir_ / "snap", "model.gguf",
       "staged artifact directory " + (dir_ / "snap").string() + " did not contain expected file 'model.gguf'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { ensure_staged_artifact_filename(c.source, c.expected); }), c.error) << c.expected;
  }
}

TEST_F(StagedArtifactsTest, DigestsStreamFilesAndCoverADirectoryInPathOrder) {
  // Larger than one read, and not a multiple of it.
  std::string large(200'003, '\0');
  // The cast keeps the low eight bits, so the bytes run 0, 7, 14 and wrap: index 37 gives 259,
  // stored as 3.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  write_file(dir_ / "large.gguf", large);
  EXPECT_EQ(staged_artifact_sha256(dir_ / "large.gguf"), crypto::sha256_hex(large));

  // Written before "a.txt" although it sorts after it, so the digest cannot depend on the order of
  // creation.
  write_file(dir_ / "snap" / "b" / "x", "X");
  write_file(dir_ / "snap" / "a.txt", "A");
  // A link inside the directory adds nothing to its digest, unlike its size: the expected text
  // below has no entry for "linked".
  fs::create_symlink(dir_ / "large.gguf", dir_ / "snap" / "linked");
  // Each file adds its relative path, a NUL, its content and a NUL. The length is given because
  // the text contains NULs: 8 bytes for "a.txt" and 6 for "b/x".
  const std::string tree = std::string("a.txt\0A\0b/x\0X\0", 14);
  EXPECT_EQ(staged_artifact_sha256(dir_ / "snap"), crypto::sha256_hex(tree));
  fs::create_directory(dir_ / "empty");
  EXPECT_EQ(staged_artifact_sha256(dir_ / "empty"), crypto::sha256_hex(""));

  const std::string digest = crypto::sha256_hex(large);
  std::string spaced;
  // Puts a colon and a blank between byte pairs, and the next loop makes the letters upper case.
  // Such a digest must still match, so the check ignores separators and case.
  for (std::size_t i = 0; i < digest.size(); i += 2) spaced += (i ? ": " : "") + digest.substr(i, 2);
  for (char& c : spaced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(error_text([&] { verify_staged_artifact_sha256(dir_ / "large.gguf", spaced); }), "no error");
  // With one digit cut off, 63 remain, and the digest is refused for its form instead of being
  // reported as a mismatch.
  EXPECT_EQ(error_text([&] { verify_staged_artifact_sha256(dir_ / "large.gguf", digest.substr(1)); }),
            "invalid staged artifact sha256 '" + digest.substr(1) + "': expected exactly 64 hexadecimal characters");
  const std::string other = crypto::sha256_hex("other");
  EXPECT_EQ(error_text([&] { verify_staged_artifact_sha256(dir_ / "large.gguf", other); }),
            "staged artifact sha256 mismatch: expected " + other + ", got " + digest);
  EXPECT_EQ(error_text([&] { verify_staged_artifact_sha256(dir_ / "gone", other); }),
            "failed to inspect " + (dir_ / "gone").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zarn::model_cache
