/*
 * Checks the session file on disk: save_session writes a node id and secret as private, indented
 * JSON, and load_session reads them back, tightening the file's mode as it does so. A missing file
 * is an ordinary result, nullopt, while a damaged or unreadable one throws and is left as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "src/identity/session_file.hpp"
#include "tests/identity/damaged_file.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::identity {

using context::AgentSession;

namespace {

using test_support::error_text;
using test_support::file_mode;
using test_support::read_file;
using test_support::write_file;

class SessionFileTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  // The agent directory does not exist yet, so saving has to create it and loading must not.
  const std::filesystem::path path_ = dir_ / "agent/session.json";
};

TEST_F(SessionFileTest, MissingFileIsNoSessionAndCreatesNothing) {
  EXPECT_EQ(load_session(path_), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path()));
}

TEST_F(SessionFileTest, SaveWritesFourPrivateLinesThatLoadBack) {
  const AgentSession session{.node_id = "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f", .node_secret = "s3cr3t"};
  save_session(path_, session);
  EXPECT_EQ(read_file(path_),
            "{\n  \"node_id\": \"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f\",\n  \"node_secret\": \"s3cr3t\"\n}");
  EXPECT_EQ(file_mode(path_), 0600u);
  EXPECT_EQ(load_session(path_), session);
  EXPECT_EQ(file_mode(path_), 0600u);
}

TEST_F(SessionFileTest, LoadingMakesTheFilePrivateAndSavingDropsUnknownKeys) {
  // The id need not be a UUID here, unlike in a registration answer.
  write_file(path_, R"({"node_id":"node-7","node_secret":"s","region":"eu"})");
  // Readable by others on purpose, so that the 0600 below can only come from loading.
  std::filesystem::permissions(path_, std::filesystem::perms(0644));
  const auto session = load_session(path_);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (AgentSession{.node_id = "node-7", .node_secret = "s"}));
  EXPECT_EQ(file_mode(path_), 0600u);

  save_session(path_, *session);
  EXPECT_EQ(read_file(path_), "{\n  \"node_id\": \"node-7\",\n  \"node_secret\": \"s\"\n}");
}

TEST_F(SessionFileTest, BadFilesFailAndAreLeftAsTheyWere) {
  const std::string p = path_.string();
  // Each pair is a file's content and the error it must cause. The byte 0xff cannot occur in
  // UTF-8, so that file fails as unreadable, before any parsing.
  expect_damaged_files_left_alone(
      path_,
      {
          {R"({"node_id":"node-7"})", "failed to parse session file " + p + ": missing field `node_secret` at line 1 column 1"},
          {"", "failed to parse session file " + p + ": EOF while parsing a value at line 1 column 1"},
          {"{\"node_id\":\"\xff\"}", "failed to read session file " + p + ": stream did not contain valid UTF-8"},
      },
      [&] { load_session(path_); });

  // The path has to be free before a directory can take its place.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(error_text([&] { load_session(path_); }), "failed to read session file " + p + ": not a regular file");
}

}  // namespace
}  // namespace zarn::identity
