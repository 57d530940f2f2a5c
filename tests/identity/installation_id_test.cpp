/*
 * Pins where the installation id comes from. A non-blank id file is trimmed and returned without
 * being rewritten; otherwise the node id in the session file, or failing that a new random UUID,
 * is written to the id file for later calls to read. Tests therefore seed the files first, then
 * call resolve_installation_id and look at what is on disk. The last test covers the wallet
 * address, which falls back on the installation id.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/types/uuid.hpp"
#include "src/config/option_parser.hpp"
#include "src/identity/installation_id.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::identity {
namespace {

using test_support::read_file;
using test_support::write_file;

// What a newly created file gets under the process's umask.
unsigned ordinary_file_mode() {
  // umask can be read only by replacing it, so the old mask is put back at once; left at 0 it
  // would widen the mode of files created later.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this gives 0644.
  return 0666u & ~static_cast<unsigned>(mask);
}

class InstallationIdTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it.
  config::Cli cli_ =
      config::parse_cli({"zarn-agent", "--session-file", (dir_ / "session.json").string()}, config::Environment::fixed({}));
  const std::filesystem::path id_path_ = dir_ / "session.installation-id";
};

TEST_F(InstallationIdTest, StoredTextIsTrimmedAndTakenAsItStands) {
  for (const std::string id : {"node-7", "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f"}) {
    write_file(id_path_, "  " + id + " \n");
    EXPECT_EQ(resolve_installation_id(cli_), id);
    EXPECT_EQ(read_file(id_path_), "  " + id + " \n") << "a readable id is never rewritten";
  }
}

TEST_F(InstallationIdTest, TakesTheStoredNodeIdWhenTheFileIsMissingOrBlank) {
  write_file(dir_ / "session.json", R"({"node_id":"n-1","node_secret":"s"})");
  for (const bool blank_file : {false, true}) {
    if (blank_file) write_file(id_path_, " \n\t");
    EXPECT_EQ(resolve_installation_id(cli_), "n-1");
    EXPECT_EQ(read_file(id_path_), "n-1");
    EXPECT_EQ(test_support::file_mode(id_path_), ordinary_file_mode()) << "not an owner-only file";
    std::filesystem::remove(id_path_);
  }
}

TEST_F(InstallationIdTest, CreatesARandomUuidOnceAndThenReadsIt) {
  const std::string id = resolve_installation_id(cli_);
  const auto parsed = Uuid::parse(id);
  ASSERT_TRUE(parsed) << id;
  EXPECT_EQ(parsed->to_string(), id);
  // Index 14 follows 8 + 1 + 4 + 1 characters and opens the third group, where a UUID keeps its
  // version; 4 is the random kind.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(read_file(id_path_), id);
  EXPECT_EQ(resolve_installation_id(cli_), id);
}

TEST_F(InstallationIdTest, FailuresWriteNothing) {
  write_file(dir_ / "session.json", "not json");
  // The n could begin null, so parsing stops at the o in column 2.
  EXPECT_EQ(test_support::error_text([&] { resolve_installation_id(cli_); }),
            "failed to parse session file " + (dir_ / "session.json").string() +
                ": expected ident at line 1 column 2");
  EXPECT_FALSE(std::filesystem::exists(id_path_));

  // The session file is still damaged, yet the error now names the id file: that one is read
  // first.
  std::filesystem::create_directory(id_path_);
  EXPECT_EQ(test_support::error_text([&] { resolve_installation_id(cli_); }),
            "failed to read installation id file " + id_path_.string() + ": not a regular file");
}

TEST(WalletAddress, ConfiguredAddressTrimmedElseLocalMeteringIdentity) {
  config::Cli cli;
  cli.wallet_address = "  0xabc \n";
  EXPECT_EQ(effective_wallet_address(cli, "abc"), "0xabc");
  EXPECT_EQ(configured_wallet_address(cli), "0xabc");

  cli.wallet_address = " \t";
  // The fallback trims the installation id as well, so " abc " becomes "local:abc".
  EXPECT_EQ(effective_wallet_address(cli, " abc "), "local:abc");
  EXPECT_EQ(configured_wallet_address(cli), std::nullopt);
}

}  // namespace
}  // namespace zarn::identity
