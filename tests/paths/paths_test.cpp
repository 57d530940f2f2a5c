/*
 * Checks the path helpers as functions of their text, with HOME as the one outside input, which
 * ScopedEnv sets for the length of a scope. Tables pair an input with its exact result, edge cases
 * included: empty text, the root, trailing slashes and dot names. No files are created or needed.
 */
#include <gtest/gtest.h>

#include "src/paths/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::paths {
namespace {

using test_support::ScopedEnv;

TEST(ExpandPath, ReplacesOnlyALeadingTilde) {
  ScopedEnv home("HOME", "/home/op");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"~", "/home/op"},        {"~/", "/home/op/"},      {"~/a/b", "/home/op/a/b"},
      {"~//abs", "/abs"}, {"~op/x", "~op/x"},       {"a/~/b", "a/~/b"},       {"$HOME/x", "$HOME/x"},
      {" ~/x", " ~/x"},  {"/already/absolute", "/already/absolute"},
  };
  // native() compares the exact text; comparing paths goes by components and would accept a
  // doubled slash. In the "~//abs" row the rest after "~/" is itself absolute, so it replaces the
  // home directory, as joining with operator/ does.
  for (const auto& [text, expected] : cases) EXPECT_EQ(expand_path(text).native(), expected) << text;
  {
    ScopedEnv slash_home("HOME", "/home/op/");
    EXPECT_EQ(expand_path("~/x").native(), "/home/op/x");
  }
  {
    // An empty HOME still counts as set: joining it with "x" leaves the relative path "x". Only an
    // unset HOME leaves the tilde in place.
    ScopedEnv empty_home("HOME", "");
    EXPECT_EQ(expand_path("~/x").native(), "x");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(expand_path("~").native(), "~");
  EXPECT_EQ(expand_path("~/x").native(), "~/x");
}

TEST(WithExtension, ReplacesTheLastExtensionOfTheFileName) {
  // Only the part from the last dot is replaced, so "a.b.c" becomes "a.b.status.json". The leading
  // dot of ".hidden" starts no extension, and a path without a usable file name comes back
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/h/session.json", "/h/session.status.json"}, {"/h/a.b.c", "/h/a.b.status.json"},
      {"/h/session", "/h/session.status.json"},      {"/h/.hidden", "/h/.hidden.status.json"},
      {"/h/dir/", "/h/dir.status.json"},             {"name", "name.status.json"},
      {"/h.d/file", "/h.d/file.status.json"},        {"/", "/"},
      {"", ""},                                      {"/h/..", "/h/.."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(with_extension(path, "status.json").native(), expected) << path;
}

TEST(ParentDir, DirectoryPartOrNone) {
  EXPECT_EQ(parent_dir("/a/b/c.json"), std::filesystem::path("/a/b"));
  EXPECT_EQ(parent_dir("/c.json"), std::filesystem::path("/"));
  EXPECT_EQ(parent_dir("c.json"), std::filesystem::path(""));
  // The trailing slash does not count as a component here; std::filesystem's own parent_path would
  // give "a//b".
  EXPECT_EQ(parent_dir("a//b/"), std::filesystem::path("a"));
  EXPECT_EQ(parent_dir("/"), std::nullopt);
  EXPECT_EQ(parent_dir(""), std::nullopt);
}

TEST(StartsWithComponents, ComparesWholeComponents) {
  EXPECT_TRUE(starts_with_components("/data/audit", "/data"));
  EXPECT_TRUE(starts_with_components("/data", "/data"));
  EXPECT_TRUE(starts_with_components("/data/./audit", "/data/"));
  EXPECT_TRUE(starts_with_components("/x", "/"));
  EXPECT_FALSE(starts_with_components("/database/x", "/data"));
  EXPECT_FALSE(starts_with_components("relative/x", "/"));
}

}  // namespace
}  // namespace zarn::paths
