// The real zarn-agent while a disk it looks at stops answering (a preloaded shim, as on a hung
// network or FUSE mount): every statvfs of the mount that holds its model cache and audit work
// root hangs for a minute, or every file call below one folder the node reads hangs for as long as
// the test likes. Heartbeats, claims, job reports, the stop signal and the exit must not wait for
// it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/models/execution_request.hpp"
#include "core/models/rust_audit_request.hpp"
#include "core/types/box.hpp"
#include "core/types/uuid.hpp"
#include "src/config/host_resources.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::supervisor {
namespace {

using namespace std::chrono_literals;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

// A node with 1 s heartbeats and 1 s shutdown graces, the slow-disk shim preloaded with
// `settings` (which replace the common variables of the same name), `more_args` after the common
// ones. The shim comes first among the agent's libraries, which an AddressSanitizer build accepts
// only when told not to insist on coming first itself (other builds ignore the setting). The
// audit stays on (the default): its work root's disk is measured for every heartbeat too.
std::unique_ptr<AgentProcess> start_agent(const NodeControlPlane& plane, const test_support::TempDir& dir,
                                          const std::vector<std::string>& more_args,
                                          const std::vector<std::string>& settings) {
  std::vector<std::string> args = {
      "run",
      "--api-base-url", plane.base_url(),
      "--session-file", (dir / "session.json").string(),
      "--node-name", "slow disk node",
      "--heartbeat-interval-secs", "1",
      "--shutdown-grace-secs", "1",
      "--shutdown-cancel-grace-secs", "1",
  };
  args.insert(args.end(), more_args.begin(), more_args.end());
  std::vector<std::string> environment = {
      "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
      "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false", "ZARN_NODE_ENROLLMENT_TOKEN=enroll-token",
      "LD_PRELOAD=" + std::string(ZARN_SLOW_DISK_SHIM), "ASAN_OPTIONS=verify_asan_link_order=0"};
  for (const std::string& setting : settings) {
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name); });
    environment.push_back(setting);
  }
  auto agent = std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
  EXPECT_TRUE(agent->wait_for_output("agent ready for inference jobs", 30s)) << agent->out() << agent->err();
  return agent;
}

// From the stop signal to the exit: the two grace periods of 1 s, and room for a loaded machine.
constexpr auto kExitLimit = 6s;

// SIGINT is logged within 1 s.
void expect_prompt_stop_signal(AgentProcess& agent) {
  const auto interrupted_at = std::chrono::steady_clock::now();
  agent.signal(SIGINT);
  const auto logged_at = agent.wait_for_output("shutdown signal received", 20s);
  ASSERT_TRUE(logged_at.has_value()) << agent.out();
  EXPECT_LT(*logged_at - interrupted_at, 1s) << agent.out();
}

// The statvfs calls hang for a minute: the exit leaves the calls still hanging behind.
TEST(SlowDiskTest, AHungStatvfsHoldsNeitherAJobNorTheStopSignalNorTheExit) {
  test_support::TempDir dir;
  NodeControlPlane plane;
  const auto mount = config::mount_point_holding(dir.path());
  ASSERT_TRUE(mount.has_value());
  const auto model = dir / "models" / "tiny-coder-Q4_0.gguf";
  test_support::write_file(model, "GGUF stand-in: the node reads no model before a job needs it");

  const auto agent = start_agent(plane, dir,
                                 {"--claim-long-poll-timeout-secs", "1", "--poll-interval-secs", "0",
                                  "--llama-cli-path", "/bin/true", "--llama-tokenize-path", "/bin/true",
                                  "--model-sources", model.string()},
                                 {"ZARN_TEST_SLOW_STATVFS_PATH=" + mount->string(), "ZARN_TEST_SLOW_STATVFS_SECS=60"});
  ASSERT_FALSE(HasFailure());
  // Heartbeats go on meanwhile, each leaving a measure hanging or finding one still hanging.
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  ASSERT_TRUE(plane.wait_for(heartbeat, plane.requests_to(heartbeat).size() + 2, 10s)) << agent->out();

  const Uuid request_id = Uuid::random_v4();
  const auto queued_at = std::chrono::steady_clock::now();
  plane.queue_job(NodeControlPlane::job(request_id, "tiny-coder-q4_0"));
  const std::string prepare = NodeControlPlane::job_report_path(request_id, "prepare");
  ASSERT_TRUE(plane.wait_for(prepare, 1, 20s)) << agent->out();
  EXPECT_LT(plane.requests_to(prepare).front().received_at - queued_at, 2s);
  const auto stopped_at = std::chrono::steady_clock::now();
  expect_prompt_stop_signal(*agent);
  EXPECT_EQ(agent->wait_for_exit(90s), 0) << agent->out() << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kExitLimit) << agent->out();
}

// Without a configured GGUF source every heartbeat reports whether the llama.cpp tools work, by
// their files' stamps; every call on the tools' folder hangs once the agent is ready.
TEST(SlowDiskTest, AHungStatOfTheLlamaToolsHoldsNeitherHeartbeatsNorTheStopSignal) {
  test_support::TempDir dir;
  NodeControlPlane plane;
  const auto tools = dir / "tools";
  std::filesystem::create_directories(tools);
  for (const char* tool : {"llama-cli", "llama-tokenize"}) std::filesystem::copy_file("/bin/true", tools / tool);
  const auto hang_switch = dir / "stat-hangs-now";

  const auto agent = start_agent(
      plane, dir,
      {"--llama-cli-path", (tools / "llama-cli").string(), "--llama-tokenize-path", (tools / "llama-tokenize").string()},
      {"ZARN_TEST_SLOW_FOLDER=" + tools.string(), "ZARN_TEST_SLOW_FOLDER_SWITCH=" + hang_switch.string(),
       "ZARN_TEST_SLOW_FOLDER_SECS=8"});
  ASSERT_FALSE(HasFailure());

  test_support::write_file(hang_switch, "");
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  const std::size_t before = plane.requests_to(heartbeat).size();
  // Eight seconds cover a refresh of the kept stamps, which hangs; the beats go on beside it.
  EXPECT_TRUE(plane.wait_for(heartbeat, before + 6, 8s)) << "heartbeats sent: " << plane.requests_to(heartbeat).size() - before;
  expect_prompt_stop_signal(*agent);
  std::filesystem::remove(hang_switch);
  EXPECT_EQ(agent->wait_for_exit(30s), 0) << agent->out() << agent->err();
}

// One folder the node reads (or writes its private temporary files to) stops answering once the
// node is ready, once a job's tool has answered or once an audit's checks run: every file call
// below it (and every start of a program there) waits until the test ends the hang, after the
// agent has exited. Meanwhile
// heartbeats go on at their interval, a job that does not need the folder completes, one that
// does ends with one outcome at the stop, and the stop ends the agent within its two grace
// periods.
struct HungFolderCase {
  const char* name;
  // The folder that hangs, by its role below.
  enum Folder { LlamaCli, Sources, Cache, AuditRoot, StatusFolder, Temporary } folder;
  // Only starts of programs hang, and llama-cli is replaced first, so that the kept outcome of
  // the tools probe no longer holds and the probe runs again.
  bool tool_replaced;
  // Two GGUF models configured, one outside every hung folder; without them every heartbeat asks
  // whether the llama.cpp tools work.
  bool configured_sources;
  // The job: a generation on the configured model outside every hung folder, on the configured
  // one in the sources folder (beside which its resident server looks for a draft model) or on the
  // managed copy staged in the cache, or a Rust audit (its models the configured one) in the audit
  // folder.
  enum Job { Outside, InSources, Managed, RustAudit } job;
  // When the folder begins to hang: once the node is ready, once llama-cli has answered the job
  // (the stand-in turns the hang on), or at the audit's first check (a build script of the
  // audited crate turns it on).
  enum HangBegins { BeforeTheJob, WithTheAnswer, WithTheChecks } hang_begins;
  bool job_needs_folder;
  int stop_signal;
};

void PrintTo(const HungFolderCase& c, std::ostream* out) { *out << c.name; }

// A Rust audit of a small crate on `model`, whose build script turns the hang on at the first
// check.
models::NodeJob audit_job(const Uuid& request_id, const std::string& model, const std::filesystem::path& hang_switch) {
  test_support::TarBuilder crate;
  crate.file("Cargo.toml", "[package]\nname = \"audited\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  crate.file("src/lib.rs", "pub fn one() -> u32 {\n    1\n}\n");
  crate.file("on-check.sh", ": > '" + hang_switch.string() + "'\n");
  models::RustAuditExecutionRequest audit;
  audit.repo_archive_base64 = crate.base64();
  audit.checks = {"cargo_check"};
  audit.worker_model = model;
  audit.reviewer_model = model;
  models::NodeJob job = NodeControlPlane::job(request_id, model);
  job.execution = models::InferenceExecutionRequest{Box<models::RustAuditExecutionRequest>(std::move(audit))};
  return job;
}

class HungFolderTest : public ::testing::TestWithParam<HungFolderCase> {};

// How long heartbeats are watched while the folder hangs: a refresh of every figure the node
// keeps (at most 5 s after the hang began), and time to miss beats after it.
constexpr auto kWatchedBeats = 9s;

TEST_P(HungFolderTest, HeartbeatsJobsAndTheStopGoOn) {
  const HungFolderCase& c = GetParam();
  // Private: an audit's work root must lie where no other user can write.
  test_support::PrivateTempDir dir;
  NodeControlPlane plane;
  test_support::LlamaStandIn llama_cli("llama-cli", "answer");
  test_support::LlamaStandIn tokenize("llama-tokenize", "count");
  const auto model = dir / "models" / "tiny-coder-Q4_0.gguf";
  test_support::write_file(model, "GGUF stand-in: llama-cli only reads the prompt");
  const auto other_source = dir / "sources" / "other-Q8_0.gguf";
  test_support::write_file(other_source, "GGUF stand-in");
  test_support::write_file(dir / "cache" / "managed-tiny" / "managed-tiny-Q4_0.gguf", "GGUF stand-in");
  std::filesystem::create_directories(dir / "audit");
  const std::map<HungFolderCase::Folder, std::filesystem::path> folders = {
      {HungFolderCase::LlamaCli, llama_cli.dir()}, {HungFolderCase::Sources, dir / "sources"},
      {HungFolderCase::Cache, dir / "cache"},      {HungFolderCase::AuditRoot, dir / "audit"},
      {HungFolderCase::StatusFolder, dir / "state"}, {HungFolderCase::Temporary, dir / "tmp"}};
  std::filesystem::create_directories(dir / "tmp");
  const auto hang_switch = dir / "folder-hangs";
  // The audit's checks run the stand-in cargo, which runs the crate's on-check.sh first.
  const auto cargo = dir / "bin" / "cargo";
  std::filesystem::create_directories(cargo.parent_path());
  std::filesystem::copy_file(std::filesystem::path(ZARN_FIXTURES_DIR) / "rust_audit" / "cargo", cargo);

  std::vector<std::string> environment = {"ZARN_TEST_SLOW_FOLDER=" + folders.at(c.folder).string(),
                                          "ZARN_TEST_SLOW_FOLDER_SWITCH=" + hang_switch.string(),
                                          "ZARN_TEST_SLOW_FOLDER_SECS=120",
                                          "ZARN_RUST_AUDIT_WORK_ROOT=" + (dir / "audit").string(),
                                          "TMPDIR=" + (dir / "tmp").string(),
                                          "PATH=" + cargo.parent_path().string() + ":/usr/bin:/bin"};
  if (c.tool_replaced) environment.emplace_back("ZARN_TEST_SLOW_FOLDER_CALLS=exec");
  std::vector<std::string> args = {"--claim-long-poll-timeout-secs", "1", "--poll-interval-secs", "0",
                                   "--llama-cli-path", llama_cli.program(),
                                   "--llama-tokenize-path", tokenize.program(),
                                   "--managed-models",
                                   "--model-cache-root", (dir / "cache").string(),
                                   "--status-file", (dir / "state" / "status.json").string()};
  if (c.configured_sources) args.insert(args.end(), {"--model-sources", model.string() + ";" + other_source.string()});
  const auto agent = start_agent(plane, dir, args, environment);
  ASSERT_FALSE(HasFailure());

  if (c.tool_replaced) {
    // As an upgrade replaces a tool: another file under the same name.
    const auto next = llama_cli.dir() / "llama-cli.next";
    std::filesystem::copy_file(std::filesystem::path(ZARN_FIXTURES_DIR) / "llama" / "llama-cli", next);
    std::filesystem::rename(next, llama_cli.program());
  }
  if (c.hang_begins == HungFolderCase::WithTheAnswer) {
    test_support::write_file(llama_cli.dir() / "mode", "answer-then-hang");
  } else if (c.hang_begins == HungFolderCase::BeforeTheJob) {
    test_support::write_file(hang_switch, "");
  }
  const Uuid request_id = Uuid::random_v4();
  const std::map<HungFolderCase::Job, std::string> job_models = {{HungFolderCase::Outside, "tiny-coder-q4_0"},
                                                                 {HungFolderCase::InSources, "other-q8_0"},
                                                                 {HungFolderCase::Managed, "managed-tiny"},
                                                                 {HungFolderCase::RustAudit, "tiny-coder-q4_0"}};
  const std::string& job_model = job_models.at(c.job);
  plane.queue_job(c.job == HungFolderCase::RustAudit ? audit_job(request_id, job_model, hang_switch)
                                                     : NodeControlPlane::job(request_id, job_model));

  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  const auto watch_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWatchedBeats);
  std::vector<std::chrono::steady_clock::time_point> beats = {watch_from};
  for (const auto& request : plane.requests_to(heartbeat)) {
    if (request.received_at > watch_from) beats.push_back(request.received_at);
  }
  beats.push_back(std::chrono::steady_clock::now());
  std::chrono::steady_clock::duration longest_gap{};
  for (std::size_t i = 1; i < beats.size(); ++i) longest_gap = std::max(longest_gap, beats[i] - beats[i - 1]);
  EXPECT_LT(longest_gap, 3s) << "heartbeats while the folder hung: " << beats.size() - 2 << "\n" << agent->out();

  const auto outcomes = [&] {
    std::size_t count = 0;
    for (const char* report : {"complete", "fail", "cancel"}) {
      count += plane.requests_to(NodeControlPlane::job_report_path(request_id, report)).size();
    }
    return count;
  };
  if (!c.job_needs_folder) {
    EXPECT_TRUE(plane.wait_for(NodeControlPlane::job_report_path(request_id, "complete"), 1, 10s)) << agent->out();
  }

  const auto stopped_at = std::chrono::steady_clock::now();
  agent->signal(c.stop_signal);
  EXPECT_EQ(agent->wait_for_exit(kExitLimit + 60s), 0) << agent->out() << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kExitLimit) << agent->out();
  EXPECT_EQ(outcomes(), 1u) << agent->out();
  std::filesystem::remove(hang_switch);
}

INSTANTIATE_TEST_SUITE_P(
    EachFolderTheNodeReads, HungFolderTest,
    ::testing::Values(HungFolderCase{"LlamaTools", HungFolderCase::LlamaCli, false, false, HungFolderCase::Managed,
                                     HungFolderCase::BeforeTheJob, true, SIGINT},
                      HungFolderCase{"LlamaToolsReplaced", HungFolderCase::LlamaCli, true, false,
                                     HungFolderCase::Managed, HungFolderCase::BeforeTheJob, true, SIGTERM},
                      HungFolderCase{"ModelSources", HungFolderCase::Sources, false, true, HungFolderCase::Outside,
                                     HungFolderCase::BeforeTheJob, false, SIGINT},
                      HungFolderCase{"ModelSourcesOfTheJob", HungFolderCase::Sources, false, true,
                                     HungFolderCase::InSources, HungFolderCase::BeforeTheJob, true, SIGTERM},
                      HungFolderCase{"ModelCache", HungFolderCase::Cache, false, true, HungFolderCase::Outside,
                                     HungFolderCase::BeforeTheJob, false, SIGTERM},
                      HungFolderCase{"ModelCacheOfTheJob", HungFolderCase::Cache, false, true, HungFolderCase::Managed,
                                     HungFolderCase::BeforeTheJob, true, SIGINT},
                      HungFolderCase{"RustAuditRoot", HungFolderCase::AuditRoot, false, true, HungFolderCase::Outside,
                                     HungFolderCase::BeforeTheJob, false, SIGTERM},
                      HungFolderCase{"RustAuditRootOfTheJob", HungFolderCase::AuditRoot, false, true,
                                     HungFolderCase::RustAudit, HungFolderCase::BeforeTheJob, true, SIGINT},
                      HungFolderCase{"RustAuditRootHungByItsChecks", HungFolderCase::AuditRoot, false, true,
                                     HungFolderCase::RustAudit, HungFolderCase::WithTheChecks, true, SIGTERM},
                      HungFolderCase{"StatusFileFolder", HungFolderCase::StatusFolder, false, true,
                                     HungFolderCase::Outside, HungFolderCase::BeforeTheJob, false, SIGINT},
                      HungFolderCase{"TemporaryFolder", HungFolderCase::Temporary, false, true, HungFolderCase::Outside,
                                     HungFolderCase::BeforeTheJob, true, SIGINT},
                      HungFolderCase{"TemporaryFolderOnceAnswered", HungFolderCase::Temporary, false, true,
                                     HungFolderCase::Outside, HungFolderCase::WithTheAnswer, false, SIGTERM}),
    [](const ::testing::TestParamInfo<HungFolderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarn::supervisor
