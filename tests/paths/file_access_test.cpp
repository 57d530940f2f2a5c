/*
 * Runs read_agent_file against one table of things that can stand at a path, covering the size
 * limit, the kind of file and the encoding. Each case builds its entry at the same path, then the
 * error text of the read is compared. Where a read should succeed, its content must also equal
 * what the support reader returns for that path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "src/paths/file_access.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::paths {
namespace {

TEST(ReadAgentFile, OnlyASmallRegularTextFileIsRead) {
  test_support::TempDir dir;
  const auto path = dir / "session.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // "no error" when the file reads back whole
  };
  const Case cases[] = {
      {"small file", [&] { test_support::write_file(path, "{\"node_id\":\"n\"}\n"); }, "no error"},
      {"exactly the limit", [&] { test_support::write_file(path, std::string(kAgentFileLimit, 'x')); }, "no error"},
      {"one byte over", [&] { test_support::write_file(path, std::string(kAgentFileLimit + 1, 'x')); }, "larger than 1 MiB"},
      // Opening a FIFO for reading waits for a writer unless the reader refuses it first.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(path); }, "not a regular file"},
      {"not UTF-8", [&] { test_support::write_file(path, "\xff\xfe"); }, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The cases share one path, and mkfifo and create_symlink fail on a name that exists, so the
    // previous entry goes first. remove_all deletes a symlink itself, so /dev/zero is not touched.
    std::filesystem::remove_all(path);
    c.make();
    std::string content;
    EXPECT_EQ(test_support::error_text([&] { content = read_agent_file(path); }), c.error) << c.name;
    if (c.error == "no error") {
      EXPECT_EQ(content, test_support::read_file(path)) << c.name;
    }
  }
}

}  // namespace
}  // namespace zarn::paths
