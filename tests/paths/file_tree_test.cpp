/*
 * Checks three directory operations on real trees in temporary directories: narrowing a directory
 * to its owner, copying a tree, and listing the files of a tree. Results are read back through
 * modes, contents and link status, and failures through their exact text, which names the step and
 * the path. Links are treated differently by the three: the mode change follows a directory link,
 * the copy follows file links but fails on a directory link, and the listing leaves a file link
 * out.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/error/error.hpp"
#include "src/paths/file_tree.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::paths {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

TEST(RestrictDirectoryOwnerOnly, SetsModeSevenHundred) {
  TempDir dir;
  const auto runtime = dir / "runtime";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 02755);
  restrict_directory_owner_only(runtime);
  EXPECT_EQ(test_support::file_mode(runtime), 0700u);  // set-group-ID cleared too

  fs::create_directory(dir / "linked");
  fs::create_directory_symlink(dir / "linked", dir / "link");
  // The mode change goes through the link, so it is checked on the target directory under its own
  // name.
  restrict_directory_owner_only(dir / "link");
  EXPECT_EQ(test_support::file_mode(dir / "linked"), 0700u);

  write_file(dir / "file", "x");
  EXPECT_EQ(test_support::error_text([&] { restrict_directory_owner_only(dir / "file"); }), (dir / "file").string() + " is not a directory");
  EXPECT_EQ(test_support::error_text([&] { restrict_directory_owner_only(dir / "missing"); }),
            "failed to stat " + (dir / "missing").string() + ": No such file or directory");
}

TEST(CopyDirAll, ReproducesTheTreeFollowingFileLinks) {
  TempDir dir;
  const auto source = dir / "model";
  write_file(source / "config.json", "{}");
  write_file(source / "weights/part-1.bin", "1111");
  write_file(dir / "outside.txt", "linked content");
  // With the usual umask of 022 a newly created file would not end up as 0640, so finding that
  // mode at the destination shows it was copied from the source.
  fs::permissions(source / "weights/part-1.bin", fs::perms(0640));
  fs::create_symlink(dir / "outside.txt", source / "link.txt");
  const auto destination = dir / "staged/model";
  // The destination exists and already holds a config.json, so the copy has to replace "old" with
  // "{}" instead of skipping the file or failing.
  write_file(destination / "config.json", "old");

  copy_dir_all(source, destination);
  EXPECT_EQ(test_support::read_file(destination / "config.json"), "{}");
  EXPECT_EQ(test_support::read_file(destination / "weights/part-1.bin"), "1111");
  EXPECT_EQ(test_support::file_mode(destination / "weights/part-1.bin"), 0640u);
  // symlink_status does not follow links, so a link copied as a link would fail here. The
  // destination has to hold a regular file with the target's content.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination / "link.txt")));
  EXPECT_EQ(test_support::read_file(destination / "link.txt"), "linked content");
}

TEST(CopyDirAll, FailuresNameTheFailingStep) {
  TempDir dir;
  EXPECT_EQ(test_support::error_text([&] { copy_dir_all(dir / "missing", dir / "out"); }),
            "failed to read " + (dir / "missing").string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(dir / "out"));  // created before the source is read

  fs::create_directory(dir / "src");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "src/dirlink");
  // The directory link is not descended into but handled as a file to copy, which fails. Only the
  // text up to the system's reason is compared.
  const std::string error = test_support::error_text([&] { copy_dir_all(dir / "src", dir / "out2"); });
  EXPECT_TRUE(error.starts_with("failed to copy staged model file from " + (dir / "src/dirlink").string() + " to " +
                                (dir / "out2/dirlink").string() + ": "))
      << error;

  write_file(dir / "blocker", "x");
  // This source would fail on its dirlink as well. The create error is expected because the
  // destination is made before the source is read.
  EXPECT_EQ(test_support::error_text([&] { copy_dir_all(dir / "src", dir / "blocker/out"); }),
            "failed to create " + (dir / "blocker/out").string() + ": Not a directory");
}

TEST(CollectFilesRecursive, ListsRegularFilesRelativeToTheRoot) {
  TempDir dir;
  const auto root = dir / "artifact";
  write_file(root / "a.gguf", "a");
  write_file(root / "sub/deeper/b.bin", "b");
  write_file(root / "back\\slash", "c");
  fs::create_symlink(root / "a.gguf", root / "link.gguf");
  // The seeded entry shows that results are appended and that what the list held before is kept.
  std::vector<CollectedFile> files{{"kept", "/earlier"}};
  collect_files_recursive(root, root, files);
  // Directory iteration has no fixed order, so the new entries are sorted, while the seeded one
  // stays in front. In the result a backslash in a name becomes "/" in the relative name only; the
  // path beside it keeps the real file name.
  std::sort(files.begin() + 1, files.end());
  const std::vector<CollectedFile> expected{{"kept", "/earlier"},
                                            {"a.gguf", root / "a.gguf"},
                                            {"back/slash", root / "back\\slash"},
                                            {"sub/deeper/b.bin", root / "sub/deeper/b.bin"}};
  EXPECT_EQ(files, expected);

  std::vector<CollectedFile> outside;
  collect_files_recursive(dir / "elsewhere", root / "sub", outside);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].first, (root / "sub/deeper/b.bin").string());  // not under the root: the full path
  EXPECT_EQ(test_support::error_text([&] { collect_files_recursive(root, root / "missing", outside); }),
            "failed to read " + (root / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace zarn::paths
