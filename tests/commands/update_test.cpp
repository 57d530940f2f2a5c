/*
 * Runs the update command against a local HTTPS server and checks which installer scripts it
 * executes and which error text it reports. The server offers a script and a detached signature,
 * and the update key comes from the environment or an agent.env file. A script that runs leaves an
 * output file, so a refusal shows both in the message and in that file's absence. Each run also
 * compares the announced URL and requires the private temporary directory to be empty afterwards.
 */
#include <gtest/gtest.h>

#include <array>

#include "core/crypto/ed25519_key.hpp"
#include "core/encoding/base64.hpp"
#include "src/commands/commands.hpp"
#include "tests/commands/commands_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/test_pki.hpp"
#include "zarn/build_info.hpp"

namespace zarn::commands {
namespace {

using test_support::ScriptedResponse;
using test_support::ScopedEnv;

// Fills the whole seed with one byte, so a number gives the same key pair in every run. The rig
// signs with 7; 8 and 9 stand for foreign keys.
crypto::Ed25519SigningKey signing_key(std::uint8_t fill) {
  std::array<std::uint8_t, crypto::kEd25519SeedBytes> seed{};
  seed.fill(fill);
  return crypto::Ed25519SigningKey::from_seed(seed);
}

// 64 signature bytes become 88 base64 characters plus a newline, so the passing cases also show
// that a trailing newline is accepted.
std::string signature_text(const crypto::Ed25519SigningKey& key, std::string_view bytes) {
  return encoding::encode_base64(key.sign(bytes)) + "\n";
}

std::string public_key_text(const crypto::Ed25519SigningKey& key) { return encoding::encode_base64(key.public_key()); }

// An installer that records its own mode, its directory's mode and its arguments.
constexpr std::string_view kInstaller =
    "#!/bin/bash\n{ stat -c %a \"$0\" \"$(dirname \"$0\")\"; printf '%s\\n' \"$@\"; } > \"$ZARN_TEST_INSTALLER_OUT\"\n";

// A download location served over HTTPS with the test CA, an update key, and a private TMPDIR
// in which every temporary file of an update must show up and be gone again.
struct UpdateRig : CommandsRig {
  test_support::FakeControlPlane server{&test_support::test_pki().leaf};
  ScopedEnv ca{"CURL_CA_BUNDLE", test_support::test_pki().ca_bundle.string()};
  ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv installer_out{"ZARN_TEST_INSTALLER_OUT", (dir / "installer.out").string()};
  crypto::Ed25519SigningKey key = signing_key(7);

  // The directory must exist before an update runs: TMPDIR already names it, and is_empty() in
  // update() throws on a missing path.
  UpdateRig() { std::filesystem::create_directories(dir / "tmp"); }

  void publish(std::string_view script, std::string signature) {
    server.respond("GET", "/agent/install.sh", {.body = std::string(script), .content_type = "text/x-shellscript"});
    server.respond("GET", "/agent/install.sh.sig", {.body = std::move(signature), .content_type = "text/plain"});
  }

  // Runs one update and returns its error text, "no error" on success. The two slashes added to
  // the base URL must be gone from the announced one. The capture works on the file descriptor, so
  // a child process writing to stdout would break the comparison too.
  std::string update(const std::string& base_url) {
    const UpdateCommand command =
        parse_update_command({"zarn-agent", "update", "--download-base-url", base_url + "//", "--yes", "--channel=beta"}, 1);
    testing::internal::CaptureStdout();
    const std::string error = test_support::error_text([&] { run_update_command(command); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Updating zarn-agent from " + base_url + "/install.sh\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "the update left a temporary file behind";
    return error;
  }

  // Holds only for scripts that write the output file, as kInstaller does. The file outlives a
  // run, so a check that nothing ran must come before a successful update on the same rig.
  bool installer_ran() const { return std::filesystem::exists(dir / "installer.out"); }
};

TEST(RunUpdateCommand, RunsTheInstallerOnlyWhenItsSignatureVerifies) {
  {
    UpdateRig rig;
    ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", public_key_text(rig.key));
    rig.publish(kInstaller, signature_text(rig.key, kInstaller));
    EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"), "no error");
    // The first two lines are the modes of the script and of its directory. Mode 600 has no
    // execute bit, so the script has to be handed to an interpreter instead of being executed
    // directly.
    EXPECT_EQ(test_support::read_file(rig.dir / "installer.out"), "600\n700\n--yes\n--channel=beta\n");
  }
  const std::string unverified = "installer script could not be verified: ";
  struct Case {
    std::string name;
    std::function<std::string(const crypto::Ed25519SigningKey&)> signature;
    std::string error;  // after the common prefix; {sig} stands for the signature's URL
  };
  // The first two signatures are well formed and fail only at the match: the right key over other
  // bytes, then another key over the right bytes. The third already fails at decoding and gets its
  // own message.
  const std::vector<Case> cases = {
      {"another script's signature", [](const auto& key) { return signature_text(key, "echo other\n"); },
       "the signature {sig} does not match the installer script under the update public key"},
      {"another key's signature", [](const auto&) { return signature_text(signing_key(8), kInstaller); },
       "the signature {sig} does not match the installer script under the update public key"},
      {"a signature that is no base64", [](const auto&) { return std::string("not base64!"); },
       "{sig} is not the base64 text of a 64-byte Ed25519 signature"},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", public_key_text(rig.key));
    rig.publish(kInstaller, c.signature(rig.key));
    const std::string base = rig.server.base_url() + "/agent";
    std::string expected = unverified + c.error;
    expected.replace(expected.find("{sig}"), 5, base + "/install.sh.sig");
    EXPECT_EQ(rig.update(base), expected) << c.name;
    EXPECT_FALSE(rig.installer_ran()) << c.name;
  }
  {
    UpdateRig rig;
    ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", public_key_text(rig.key));
    rig.server.respond("GET", "/agent/install.sh", {.body = std::string(kInstaller)});
    const std::string base = rig.server.base_url() + "/agent";
    EXPECT_EQ(rig.update(base), unverified + "failed to fetch the signature " + base +
                                    "/install.sh.sig: curl ended with exit status: 22");
    EXPECT_FALSE(rig.installer_ran());
  }
}

TEST(RunUpdateCommand, TakesTheKeyFromTheEnvironmentElseAgentEnvAndRefusesWithoutOne) {
  {
    UpdateRig rig;
    test_support::write_file(rig.dir / "agent.env", "ZARN_UPDATE_PUBLIC_KEY=" + public_key_text(rig.key) + "\n");
    ScopedEnv env_file("ZARN_AGENT_ENV_FILE", (rig.dir / "agent.env").string());
    rig.publish(kInstaller, signature_text(rig.key, kInstaller));
    EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"), "no error");
    EXPECT_TRUE(rig.installer_ran());
  }
  {
    // The environment wins over agent.env.
    UpdateRig rig;
    // Key 9 cannot verify a signature made with key 7, so success below means the file's value was
    // passed over.
    test_support::write_file(rig.dir / "agent.env", "ZARN_UPDATE_PUBLIC_KEY=" + public_key_text(signing_key(9)) + "\n");
    ScopedEnv env_file("ZARN_AGENT_ENV_FILE", (rig.dir / "agent.env").string());
    ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", public_key_text(rig.key));
    rig.publish(kInstaller, signature_text(rig.key, kInstaller));
    EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"), "no error");
  }
  {
    UpdateRig rig;
    // Eight base64 characters with one pad hold 5 bytes, where a public key needs 32: the decoded
    // length is checked, not just the alphabet.
    ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", "c2hvcnQ=");
    rig.publish(kInstaller, signature_text(rig.key, kInstaller));
    EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"),
              "installer script could not be verified: ZARN_UPDATE_PUBLIC_KEY is not the base64 text of a 32-byte Ed25519 "
              "public key");
    EXPECT_FALSE(rig.installer_ran());
  }
  // Expected only of a build that carries no key of its own, as the refusal needs every source to
  // be empty. A variable holding just spaces counts as not configured.
  if (std::string_view(build_info::kUpdatePublicKey).empty()) {
    UpdateRig rig;
    ScopedEnv blank("ZARN_UPDATE_PUBLIC_KEY", "  ");
    rig.publish(kInstaller, signature_text(rig.key, kInstaller));
    EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"),
              "installer script could not be verified: no update public key is configured; set ZARN_UPDATE_PUBLIC_KEY");
    EXPECT_EQ(rig.server.request_count(), 0u) << "nothing is fetched without a key";
    EXPECT_FALSE(rig.installer_ran());
  }
}

TEST(RunUpdateCommand, FollowsRedirectsOnlyToHttps) {
  UpdateRig rig;
  ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", public_key_text(rig.key));
  // Built without a certificate, so it speaks plain HTTP. It offers the very script the signature
  // covers, which leaves the redirect's scheme as the only reason to refuse.
  test_support::FakeControlPlane plain;
  plain.respond("GET", "/agent/install.sh", {.body = std::string(kInstaller)});
  rig.server.respond("GET", "/agent/install.sh.sig", {.body = signature_text(rig.key, kInstaller)});
  rig.server.respond("GET", "/mirror/install.sh", {.body = std::string(kInstaller)});
  const std::string base = rig.server.base_url() + "/agent";

  rig.server.respond("GET", "/agent/install.sh",
                     {.status = 302, .headers = {{"Location", plain.base_url() + "/agent/install.sh"}}});
  // 1 is curl's exit status for a protocol that is unsupported or not allowed; the request count
  // shows the plain server was not even contacted.
  EXPECT_EQ(rig.update(base), "zarn-agent update failed with exit status: 1");
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_FALSE(rig.installer_ran());

  // The script now comes from /mirror, but its signature is still expected under /agent, the only
  // place where one is published.
  rig.server.respond("GET", "/agent/install.sh",
                     {.status = 302, .headers = {{"Location", rig.server.base_url() + "/mirror/install.sh"}}});
  EXPECT_EQ(rig.update(base), "no error");
  EXPECT_TRUE(rig.installer_ran());
}

TEST(RunUpdateCommand, ReportsAFailedFetchOrInstaller) {
  UpdateRig rig;
  ScopedEnv key("ZARN_UPDATE_PUBLIC_KEY", public_key_text(rig.key));
  // Nothing is published yet, so 22 is curl's status for an HTTP error answer. A failing installer
  // is reported in the same words with its own status.
  EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"), "zarn-agent update failed with exit status: 22");

  const std::string failing = "#!/bin/bash\nexit 7\n";
  rig.publish(failing, signature_text(rig.key, failing));
  EXPECT_EQ(rig.update(rig.server.base_url() + "/agent"), "zarn-agent update failed with exit status: 7");

  // A file location is read the same way.
  test_support::write_file(rig.dir / "files" / "install.sh", kInstaller);
  test_support::write_file(rig.dir / "files" / "install.sh.sig", signature_text(rig.key, kInstaller));
  EXPECT_EQ(rig.update("file://" + (rig.dir / "files").string()), "no error");
  // The failing script wrote no output file, so the one found here comes from this last run.
  EXPECT_TRUE(rig.installer_ran());
}

}  // namespace
}  // namespace zarn::commands
