/*
 * Follows one private temporary directory from creation under TMPDIR through writes and a move to
 * its removal. The directory must have mode 0700 and its files 0600, and a write must create a new
 * file, so an existing name or a planted link makes it fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/paths/private_temp.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::paths {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTempDir, OnlyTheOwnerCanReadWhatItHoldsAndItGoesAwayWithItsOwner) {
  test_support::TempDir base;
  test_support::ScopedEnv tmpdir("TMPDIR", base.path().string());
  fs::path dir;
  {
    PrivateTempDir temp = PrivateTempDir::create("zarn-prompt-");
    dir = temp.path();
    EXPECT_EQ(dir.parent_path(), base.path());
    EXPECT_EQ(test_support::file_mode(dir), 0700u);
    const fs::path file = temp.write_file("prompt", "secret\nprompt");
    EXPECT_EQ(test_support::file_mode(file), 0600u);
    EXPECT_EQ(test_support::read_file(file), "secret\nprompt");

    // Never through something already there, a link planted by someone else included.
    fs::create_symlink(base / "elsewhere", dir / "planted");
    EXPECT_EQ(test_support::error_text([&] { temp.write_file("prompt", "again"); }),
              "failed to write private file " + file.string() + ": File exists");
    EXPECT_NE(test_support::error_text([&] { temp.write_file("planted", "x"); }), "no error");
    // The planted link points at a name that does not exist, so a write that followed it would
    // have created that file.
    EXPECT_FALSE(fs::exists(base / "elsewhere"));

    // Ownership passes to the new object and the path stays the same. At the closing brace both
    // objects are destroyed, and the directory must then be gone together with the files in it.
    const PrivateTempDir moved = std::move(temp);
    EXPECT_EQ(moved.path(), dir);
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace zarn::paths
