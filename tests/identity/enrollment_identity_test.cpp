/*
 * Checks how the enrollment key is created, loaded and used for signing, and where the enrollment
 * token is taken from. The key tests share one path in a temporary directory: the loader creates a
 * key there if it finds none, and otherwise reads what the test has put in place. Signing is
 * compared with published test vectors and with a separate verify helper. The token tests pass in
 * a fixed set of variables and a temporary env file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/encoding/base64.hpp"
#include "src/config/option_parser.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/identity/enrollment_token.hpp"
#include "tests/identity/damaged_file.hpp"
#include "tests/support/ed25519_verify.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::identity {

using context::EnrollmentIdentity;

namespace {

using test_support::error_text;
using test_support::file_mode;
using test_support::read_file;
using test_support::write_file;

// Checked at compile time, so giving the type a way to be printed breaks the build before a key
// can reach a log.
static_assert(!test_support::Loggable<EnrollmentIdentity>, "the identity holds the private key");
static_assert(!test_support::Loggable<crypto::Ed25519SigningKey>, "the private key must never be printed");

// Turns each pair of hex digits into one byte, so "9d61" gives the bytes 0x9d and 0x61. The input
// needs an even number of digits, as a single one left at the end would become a byte of its own.
std::string base64_of_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return encoding::encode_base64(bytes);
}

class EnrollmentIdentityTest : public ::testing::Test {
 protected:
  // Declared first because the two members below are initialised from it.
  test_support::TempDir dir_;
  config::Cli cli_ =
      config::parse_cli({"zarn-agent", "--session-file", (dir_ / "agent/session.json").string()}, config::Environment::fixed({}));
  // The key sits beside the session file with the extension swapped. The path is written out here,
  // so a change in how it is derived makes the tests fail.
  const std::filesystem::path key_path_ = dir_ / "agent/session.enrollment-key";
};

TEST_F(EnrollmentIdentityTest, CreatesAPrivateKeyFileOnceAndLoadsItAgain) {
  const EnrollmentIdentity created = load_or_create_enrollment_identity(cli_);
  const std::string stored = read_file(key_path_);
  // A seed of 32 bytes takes 11 base64 groups of 4 characters, the last one padded, which makes
  // 44.
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(encoding::decode_base64(stored).size(), 32u);
  EXPECT_EQ(file_mode(key_path_), 0600u);
  EXPECT_EQ(created.public_key().size(), 44u);
  // Seed and public key have the same encoded length, so the size checks alone would not notice
  // the wrong one being stored.
  EXPECT_NE(stored, created.public_key());

  // The key must still load with a wider mode and a newline at the end; the mode is corrected, the
  // content is not.
  std::filesystem::permissions(key_path_, std::filesystem::perms(0644));
  write_file(key_path_, stored + "\n");
  const EnrollmentIdentity loaded = load_or_create_enrollment_identity(cli_);
  EXPECT_EQ(loaded.public_key(), created.public_key());
  EXPECT_EQ(read_file(key_path_), stored + "\n") << "a good key file is never rewritten";
  EXPECT_EQ(file_mode(key_path_), 0600u) << "loading sets the mode back";
}

TEST_F(EnrollmentIdentityTest, SignsPureEd25519FromTheStoredSeed) {
  // RFC 8032 section 7.1, tests 1 and 2.
  write_file(key_path_, base64_of_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const EnrollmentIdentity first = load_or_create_enrollment_identity(cli_);
  EXPECT_EQ(first.public_key(), base64_of_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The empty message is a valid input. Pure Ed25519 signs the message itself and not a hash of
  // it, so a prehashed variant would give other bytes.
  EXPECT_EQ(first.sign(""), base64_of_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
                                           "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));

  write_file(key_path_, base64_of_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  const EnrollmentIdentity second = load_or_create_enrollment_identity(cli_);
  EXPECT_EQ(second.sign("\x72"), base64_of_hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e"
                                               "15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));

  // The parts are joined by colons without any escaping, so the colon inside "local:abc" goes into
  // the signed text as it is.
  const std::string text = registration_signature_message("abc", "local-mac-node", "local:abc");
  EXPECT_EQ(text, "zarn-register:v1:abc:local-mac-node:local:abc");
  const std::string signature = second.sign(text);
  // A signature of 64 bytes takes 22 base64 groups, which makes 88 characters.
  EXPECT_EQ(signature.size(), 88u);
  // Ed25519 derives its nonce from the key and the message, so signing the same text again must
  // give the same result.
  EXPECT_EQ(second.sign(text), signature);
  EXPECT_TRUE(test_support::ed25519_verifies(second.public_key(), text, signature));
  // Shows that the helper can also say no, without which the check above would prove little.
  EXPECT_FALSE(test_support::ed25519_verifies(first.public_key(), text, signature));
}

TEST_F(EnrollmentIdentityTest, DamagedKeyFilesFailAndAreNeverReplaced) {
  const std::string p = key_path_.string();
  // This seed and the next are valid base64, one byte too short and one too long, so only the
  // length check can refuse them.
  const std::string seed31 = encoding::encode_base64(std::string(31, 'k'));
  const std::string seed33 = encoding::encode_base64(std::string(33, 'k'));
  // Drops the final "=" of the 44 characters; the decoder then refuses the length before the
  // number of bytes is looked at.
  const std::string unpadded = encoding::encode_base64(std::string(32, 'k')).substr(0, 43);
  // The blank file is trimmed to nothing and decodes to 0 bytes, so it fails on the length. It
  // must not pass for a missing key, because a newly created one would have a different public
  // key.
  expect_damaged_files_left_alone(key_path_,
                                  {
                                      {seed31, "enrollment key at " + p + " must be 32 bytes"},
                                      {seed33, "enrollment key at " + p + " must be 32 bytes"},
                                      {unpadded, "failed to decode enrollment key " + p + ": invalid base64 length 43"},
                                      {" \n", "enrollment key at " + p + " must be 32 bytes"},
                                      {"\xff", "failed to read enrollment key " + p + ": stream did not contain valid UTF-8"},
                                  },
                                  [&] { load_or_create_enrollment_identity(cli_); });
}

TEST_F(EnrollmentIdentityTest, CreationFailureKeepsNoKey) {
  // A regular file in the way makes creating the directory fail even for root, whom a read-only
  // directory would not stop.
  write_file(dir_ / "agent", "a file where the directory should be");
  EXPECT_EQ(error_text([&] { load_or_create_enrollment_identity(cli_); }),
            "failed to create session directory " + (dir_ / "agent").string() + ": Not a directory");
}

TEST(EnrollmentToken, EnvironmentFirstThenTheAgentEnvFile) {
  test_support::TempDir dir;
  const std::string file = (dir / "agent.env").string();
  const std::string missing = (dir / "missing.env").string();
  // Inside the file a blank first name falls through to the second, whose quotes and inner blanks
  // are stripped, giving "file-token".
  write_file(file, "# token\nZARN_NODE_ENROLLMENT_TOKEN=\nZARN_ENROLLMENT_TOKEN=' file-token '\n");
  // In the environment a blank first variable does not fall through to the second: "  " leads
  // straight to the file and "t2" is ignored. A first variable that is unset or not valid text
  // does let the second one count.
  const struct {
    const char* name;
    config::Environment::Variables env;
    std::optional<std::string> token;
  } cases[] = {
      {"first variable trimmed", {{"ZARN_NODE_ENROLLMENT_TOKEN", " t1 "}, {"ZARN_ENROLLMENT_TOKEN", "t2"}}, "t1"},
      {"second when the first is unset", {{"ZARN_ENROLLMENT_TOKEN", " t2\n"}, {"ZARN_AGENT_ENV_FILE", file}}, "t2"},
      {"second when the first is not text", {{"ZARN_NODE_ENROLLMENT_TOKEN", "\xff"}, {"ZARN_ENROLLMENT_TOKEN", "t2"}}, "t2"},
      {"blank first skips the second variable",
       {{"ZARN_NODE_ENROLLMENT_TOKEN", "  "}, {"ZARN_ENROLLMENT_TOKEN", "t2"}, {"ZARN_AGENT_ENV_FILE", file}},
       "file-token"},
      {"missing file", {{"ZARN_AGENT_ENV_FILE", missing}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_agent_enrollment_token(config::Environment::fixed(c.env)), c.token) << c.name;
  }

  // The bad line is reported although a usable token stands on the line before it. Lines are
  // counted from 1.
  write_file(file, "ZARN_NODE_ENROLLMENT_TOKEN=t\nnot a setting\n");
  EXPECT_EQ(error_text([&] { resolve_agent_enrollment_token(config::Environment::fixed({{"ZARN_AGENT_ENV_FILE", file}})); }),
            "invalid agent env line 2 in " + file + ": expected KEY=value");
}

}  // namespace
}  // namespace zarn::identity
