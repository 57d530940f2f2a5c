#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <archive.h>
#include <archive_entry.h>

#include "core/error/error.hpp"
#include "core/models/status_snapshot.hpp"
#include "core/wire/codec.hpp"
#include "core/text/text.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/doctor.hpp"
#include "src/commands/service.hpp"
#include "src/commands/support_bundle.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "tests/commands/commands_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::commands {
namespace {

using nlohmann::json;

struct BundleEntry {
  std::string name;
  unsigned mode = 0;  // with the file type bits
  std::int64_t uid = -1, gid = -1;
  std::string owner;
  std::string content;
};

struct ReadBundle {
  bool gnu_format = false;
  std::vector<BundleEntry> entries;
};

// Reads the archive back with libarchive, which checks every header's checksum.
ReadBundle read_bundle(const std::filesystem::path& path) {
  ReadBundle bundle;
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 10240) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(reader.get()));
  }
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    BundleEntry read{archive_entry_pathname(entry), static_cast<unsigned>(archive_entry_mode(entry)), archive_entry_uid(entry),
                     archive_entry_gid(entry), archive_entry_uname(entry) ? archive_entry_uname(entry) : "", ""};
    read.content.resize(static_cast<std::size_t>(archive_entry_size(entry)));
    archive_read_data(reader.get(), read.content.data(), read.content.size());
    bundle.gnu_format = archive_format(reader.get()) == ARCHIVE_FORMAT_TAR_GNUTAR;
    bundle.entries.push_back(std::move(read));
  }
  if (rc != ARCHIVE_EOF) throw std::runtime_error(archive_error_string(reader.get()));
  return bundle;
}

std::vector<std::string> names(const ReadBundle& bundle) {
  std::vector<std::string> out;
  for (const auto& entry : bundle.entries) out.push_back(entry.name);
  return out;
}

constexpr std::string_view kNodeSecret = "node-secret-that-never-leaves-9f2c";

struct BundleRig : CommandsRig {
  const std::filesystem::path session = dir / "node" / "session.json";
  const std::filesystem::path bundle = dir / "out" / "bundle.tar";

  config::Cli bundle_cli() const {
    return cli({"--session-file", session.string(), "--llama-cli-path", "/bin/true", "--llama-tokenize-path", "/bin/true"});
  }

  // Runs the command; its error text, and its standard output in `out`.
  std::string run(const config::Cli& node, std::optional<std::filesystem::path> output,
                  std::optional<std::filesystem::path> agent_env_file, std::string* out = nullptr) const {
    testing::internal::CaptureStdout();
    const std::string error = test_support::error_text(
        [&] { test_support::run_async(run_support_bundle_command(node, std::move(output), std::move(agent_env_file))); });
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return error;
  }
};

TEST(RedactAgentEnvText, MasksSecretValuesAndUrlCredentials) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"ZARN_NODE_ENROLLMENT_TOKEN=abc", "ZARN_NODE_ENROLLMENT_TOKEN=[redacted]"},
      {"export token = abc", "export token=[redacted]"},
      {"  db_password=hunter2", "db_password=[redacted]"},
      {"MY_SECRET_THING='x y'", "MY_SECRET_THING=[redacted]"},
      {"SIGNING_KEY=abc", "SIGNING_KEY=[redacted]"},
      {"A_TOKEN_FILE=/x", "A_TOKEN_FILE=[redacted]"},
      {"GITHUB_APIKEY=abc", "GITHUB_APIKEY=[redacted]"},
      {"smtp_passwd=abc", "smtp_passwd=[redacted]"},
      {"AWS_CREDENTIALS=abc", "AWS_CREDENTIALS=[redacted]"},
      {"ZARN_ENROLLMENT_KEY_FILE=/x/key", "ZARN_ENROLLMENT_KEY_FILE=/x/key"},
      {"ZARN_NODE_NAME='my node'", "ZARN_NODE_NAME='my node'"},
      {"TOKENIZER_PATH=/x", "TOKENIZER_PATH=/x"},
      {"# TOKEN=abc", "# TOKEN=abc"},
      {"", ""},
      {"no assignment here", "no assignment here"},
      // A value is masked as the agent reads it, its quotes undone; a quoted one is quoted again.
      {"ZARN_API_BASE_URL=https://user:pw@cp.example/x,https://b.example", "ZARN_API_BASE_URL=https://[redacted]@cp.example/x,https://b.example"},
      {"PROXY='http://tok@proxy:3128'", "PROXY='http://[redacted]@proxy:3128'"},
      {"export ZARN_API_BASE_URL='https://ops:it'\\''s@cp.example'", "export ZARN_API_BASE_URL='https://[redacted]@cp.example'"},
      {"ZARN_API_BASE_URL=\"https://ops:a\"b\\c@cp.example\"", "ZARN_API_BASE_URL='https://[redacted]@cp.example'"},
      {"ZARN_API_BASE_URL='https://cp.example/it'\\''s'", "ZARN_API_BASE_URL='https://cp.example/it'\\''s'"},
      {"# was ZARN_API_BASE_URL='https://ops:it'\\''s@old.example'", "# was ZARN_API_BASE_URL='https://[redacted]@old.example'"},
  };
  std::string content;
  std::string expected = "# Redacted copy of /etc/zarn/agent.env\n";
  for (const auto& [line, redacted] : lines) {
    content += line + "\r\n";
    expected += redacted + "\n";
  }
  EXPECT_EQ(redact_agent_env_text(content, "/etc/zarn/agent.env"), expected);
  EXPECT_EQ(redact_agent_env_text("A=1", "a.env"), "# Redacted copy of a.env\nA=1\n");
}

TEST(SupportBundle, NoEntryCarriesAControlPlanePassword) {
  BundleRig rig;
  const StandInSystemctl systemctl(rig.dir);
  const auto node = rig.cli({"--session-file", rig.session.string(), "--llama-cli-path", "/bin/true",
                             "--llama-tokenize-path", "/bin/true", "--api-base-url",
                             "https://ops:S3cretPassw0rd@cp.example.com,https://b.example"});
  models::AgentStatusSnapshot status;
  status.installation_id = "inst-1";
  status.control_planes = {"https://ops:S3cretPassw0rd@cp.example.com", "https://u:p;w0rd@b.example"};
  status.active_control_plane = "https://ops:S3cretPassw0rd@cp.example.com";
  status.last_control_plane_error = "request to https://u:p;w0rd@b.example/v1/nodes/register failed";
  test_support::write_file(node.status_path(), wire::to_json_pretty(status));
  const auto env_file = rig.dir / "agent.env";
  test_support::write_file(env_file, "ZARN_API_BASE_URL='https://u:p;w0rd@b.example'\n");

  ASSERT_EQ(rig.run(node, rig.bundle, env_file), "no error");
  const ReadBundle bundle = read_bundle(rig.bundle);
  ASSERT_EQ(bundle.entries.size(), 4u);
  const json doctor = json::parse(bundle.entries[0].content);
  EXPECT_EQ(doctor["configured_control_planes"], (json{"https://[redacted]@cp.example.com", "https://b.example"}));
  EXPECT_EQ(doctor["status"]["active_control_plane"], "https://[redacted]@cp.example.com");
  EXPECT_EQ(doctor["status"]["control_planes"], (json{"https://[redacted]@cp.example.com", "https://[redacted]@b.example"}));
  EXPECT_EQ(bundle.entries[3].content.substr(bundle.entries[3].content.find('\n') + 1),
            "ZARN_API_BASE_URL='https://[redacted]@b.example'\n");
  const std::string archive_bytes = test_support::read_file(rig.bundle);
  for (const char* password : {"S3cretPassw0rd", "p;w0rd"}) {
    EXPECT_EQ(archive_bytes.find(password), std::string::npos) << password;
  }
}

// Enrolled with a control-plane password holding a character that JSON escapes or the env
// file quotes, the node's bundle must carry the password in no spelling: its head and its
// tail each stand for it, whatever came between them.
TEST(SupportBundle, APasswordWithAQuoteBackslashOrApostropheEntersNoEntry) {
  for (const std::string quote : {"\"", "\\", "'"}) {
    BundleRig rig;
    const StandInSystemctl systemctl(rig.dir);
    const std::string url = "https://ops:Head5ecret" + quote + "TailPw9@cp.example.com";
    const auto env_file = rig.dir / "agent.env";
    const std::vector<std::string> options = {"--session-file", rig.session.string(), "--llama-cli-path", "/bin/true",
                                              "--llama-tokenize-path", "/bin/true"};
    std::vector<std::string> enrol_options = options;
    enrol_options.insert(enrol_options.end(), {"--api-base-url", url});
    testing::internal::CaptureStdout();
    run_enrollment_command(rig.cli(enrol_options), EnrollmentCommand{.agent_env_file = env_file});
    testing::internal::GetCapturedStdout();

    // The node as it runs from that file, having written its status file.
    const auto node = rig.cli(options, env_file);
    ASSERT_EQ(node.control_plane_base_urls(), std::vector<std::string>{url});
    models::AgentStatusSnapshot status;
    status.installation_id = "inst-1";
    status.control_planes = {url};
    status.active_control_plane = url;
    status.last_control_plane_error = "request to " + url + "/v1/nodes/register failed: Connection refused";
    test_support::write_file(node.status_path(), wire::to_json_pretty(status));

    ASSERT_EQ(rig.run(node, rig.bundle, env_file), "no error");
    const ReadBundle bundle = read_bundle(rig.bundle);
    ASSERT_EQ(bundle.entries.size(), 4u);
    for (const auto& entry : bundle.entries) {
      for (const std::string_view part : {"Head5ecret", "TailPw9"}) {
        EXPECT_EQ(entry.content.find(part), std::string::npos) << entry.name << " with " << quote << ":\n" << entry.content;
      }
    }
    const json doctor = json::parse(bundle.entries[0].content);
    EXPECT_EQ(doctor["configured_control_planes"], json{"https://[redacted]@cp.example.com"}) << quote;
    EXPECT_EQ(doctor["status"]["last_control_plane_error"],
              "request to https://[redacted]@cp.example.com/v1/nodes/register failed: Connection refused")
        << quote;
    EXPECT_NE(bundle.entries[3].content.find("\nZARN_API_BASE_URL='https://[redacted]@cp.example.com'\n"), std::string::npos)
        << bundle.entries[3].content;
  }
}

TEST(SupportBundle, HoldsTheRedactedDiagnosticsInAPrivateArchive) {
  BundleRig rig;
  const StandInSystemctl systemctl(rig.dir);
  const auto node = rig.bundle_cli();
  test_support::write_file(rig.session, R"({"node_id": "node-7", "node_secret": ")" + std::string(kNodeSecret) + "\"}");
  identity::load_or_create_enrollment_identity(node);
  const std::string key_file(text::trim(test_support::read_file(node.enrollment_key_path())));
  const auto env_file = rig.dir / "agent.env";
  test_support::write_file(env_file, "ZARN_NODE_ENROLLMENT_TOKEN=enrol-token-1234\nZARN_NODE_NAME=rack\nZARN_STRAY=" +
                                         std::string(kNodeSecret) + "\n");
  test_support::ScopedEnv env_path("ZARN_AGENT_ENV_FILE", env_file.string());

  std::string out;
  ASSERT_EQ(rig.run(node, rig.bundle, std::nullopt, &out), "no error");
  EXPECT_EQ(out, "Wrote zarn-agent support bundle: " + rig.bundle.string() + "\n");
  EXPECT_EQ(test_support::file_mode(rig.bundle), 0600u);

  const ReadBundle bundle = read_bundle(rig.bundle);
  EXPECT_TRUE(bundle.gnu_format);
  ASSERT_EQ(names(bundle), (std::vector<std::string>{"doctor.json", "service-status.json", "session.redacted.json", "agent.env.redacted"}));
  for (const auto& entry : bundle.entries) {
    EXPECT_EQ(entry.mode, 0100600u) << entry.name;
    EXPECT_EQ(entry.uid, 0) << entry.name;
    EXPECT_EQ(entry.gid, 0) << entry.name;
    EXPECT_EQ(entry.owner, "") << entry.name;
  }
  EXPECT_EQ(bundle.entries[0].content, pretty_json(test_support::run_async(build_doctor_payload(node))));
  EXPECT_EQ(json::parse(bundle.entries[1].content), capture_service_status());
  EXPECT_EQ(bundle.entries[2].content, pretty_json(json{{"exists", true}, {"node_id", "node-7"}, {"node_secret", "[redacted]"},
                                                        {"path", rig.session.string()}}));
  EXPECT_EQ(bundle.entries[3].content, "# Redacted copy of " + env_file.string() +
                                           "\nZARN_NODE_ENROLLMENT_TOKEN=[redacted]\nZARN_NODE_NAME=rack\nZARN_STRAY=[redacted]\n");

  const std::string archive_bytes = test_support::read_file(rig.bundle);
  for (const std::string& secret : {std::string(kNodeSecret), std::string("enrol-token-1234"), key_file}) {
    EXPECT_EQ(archive_bytes.find(secret), std::string::npos) << "a secret entered the bundle";
  }
}

TEST(SupportBundle, WithoutAgentEnvOrSessionBesideTheStatusFile) {
  BundleRig rig;
  const StandInSystemctl systemctl(rig.dir);
  const auto node = rig.bundle_cli();
  ASSERT_EQ(rig.run(node, std::nullopt, std::nullopt), "no error");

  std::vector<std::filesystem::path> written;
  // The doctor's runtime also makes the model cache root there; only the bundle is a file.
  for (const auto& entry : std::filesystem::directory_iterator(rig.dir / "node")) {
    if (entry.is_regular_file()) written.push_back(entry.path());
  }
  ASSERT_EQ(written.size(), 1u);
  const std::string name = written[0].filename().string();
  // zarn-agent-support-20260115T041530Z.tar
  ASSERT_EQ(name.size(), std::string("zarn-agent-support-20260115T041530Z.tar").size()) << name;
  EXPECT_TRUE(name.starts_with("zarn-agent-support-20") && name.ends_with("Z.tar") && name[27] == 'T') << name;

  const ReadBundle bundle = read_bundle(written[0]);
  ASSERT_EQ(names(bundle), (std::vector<std::string>{"doctor.json", "service-status.json", "session.redacted.json"}));
  EXPECT_EQ(json::parse(bundle.entries[2].content), (json{{"exists", false}, {"path", rig.session.string()}}));
}

TEST(SupportBundle, ReplacesAnOldFileButNeverFollowsALink) {
  BundleRig rig;
  const StandInSystemctl systemctl(rig.dir);
  const auto node = rig.bundle_cli();
  test_support::write_file(rig.bundle, std::string(50000, 'x'));
  std::filesystem::permissions(rig.bundle, std::filesystem::perms(0644));
  ASSERT_EQ(rig.run(node, rig.bundle, std::nullopt), "no error");
  EXPECT_EQ(test_support::file_mode(rig.bundle), 0600u);
  EXPECT_EQ(names(read_bundle(rig.bundle)).size(), 3u);
  EXPECT_EQ(test_support::read_file(rig.bundle).find("xxxxxxxx"), std::string::npos) << "the old content stayed behind";

  const auto victim = rig.dir / "victim.txt";
  test_support::write_file(victim, "keep me");
  const auto link = rig.dir / "out" / "link.tar";
  std::filesystem::create_symlink(victim, link);
  EXPECT_EQ(rig.run(node, link, std::nullopt),
            "failed to create support bundle " + link.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(test_support::read_file(victim), "keep me");
}

TEST(SupportBundle, AFailedStepLeavesTheArchiveClosedWithWhatCameBefore) {
  BundleRig rig;
  const StandInSystemctl systemctl(rig.dir);
  const auto node = rig.bundle_cli();
  test_support::write_file(rig.session, "{\"node_id\": 7}");
  const std::string error = rig.run(node, rig.bundle, std::nullopt);
  EXPECT_TRUE(error.starts_with("failed to parse session file " + rig.session.string() + ": ")) << error;
  EXPECT_EQ(names(read_bundle(rig.bundle)), (std::vector<std::string>{"doctor.json", "service-status.json"}));

  // An agent env file that is in fact the enrollment key: its text still never enters the bundle.
  std::filesystem::remove(rig.session);
  identity::load_or_create_enrollment_identity(node);
  ASSERT_EQ(rig.run(node, rig.bundle, node.enrollment_key_path()), "no error");
  const ReadBundle bundle = read_bundle(rig.bundle);
  ASSERT_EQ(bundle.entries.size(), 4u);
  EXPECT_EQ(bundle.entries[3].content.find(std::string(text::trim(test_support::read_file(node.enrollment_key_path())))),
            std::string::npos);
}

}  // namespace
}  // namespace zarn::commands
