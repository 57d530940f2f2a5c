// Rust audit jobs served end to end by the real zarn-agent: the fake control plane hands out the
// jobs and keeps their artifacts, the checks run the real cargo and git, and the tiny test model
// plays both the worker and the reviewer through the real llama.cpp tools.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/wire/codec.hpp"
#include "src/execution/generation_progress.hpp"
#include "src/rust_audit/audit_progress.hpp"
#include "tests/rust_audit/audit_rig.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::rust_audit {
namespace {

using namespace std::chrono_literals;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

constexpr auto kAuditWait = 600s;  // two cargo builds and a few generations of an unoptimised llama.cpp
constexpr std::string_view kModel = "tiny-test-model";

class AuditAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cargo_path_ = testing::path_with_cargo();
    tools_ = testing::llama_test_tools();
    if (!cargo_path_) GTEST_SKIP() << "cargo with clippy is not installed";
    if (!tools_) GTEST_SKIP() << "the llama.cpp tools and the tiny test model are not built";
  }

  // `environment` is added to (or replaces) the agent's own settings; the session file, and
  // with it the agent's state folder, lies in `state`, the test's folder when empty.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> extra_environment = {}, std::filesystem::path state = {}) {
    if (state.empty()) state = dir_.path();
    const std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (state / "session.json").string(),
        "--heartbeat-interval-secs", "1",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        // Every stage announcement goes out as its own report instead of being folded into the next.
        "--progress-update-min-interval-ms", "0",
        "--model-sources", std::string(kModel) + "=" + tools_->model.string(),
        "--llama-cli-path", (tools_->bin / "llama-cli").string(),
        "--llama-server-path", (tools_->bin / "llama-server").string(),
        "--llama-tokenize-path", (tools_->bin / "llama-tokenize").string(),
        "--context-size", "4096",
        "--threads", "2",
    };
    std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=" + *cargo_path_, "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false", "ZARN_RUST_AUDIT_WORK_ROOT=" + (dir_ / "audits").string(),
        "ZARN_NODE_ENROLLMENT_TOKEN=audit-e2e"};
    for (auto& setting : extra_environment) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name); });
      if (setting != name) environment.push_back(std::move(setting));  // "NAME=" alone removes it
    }
    // The checks find rustup's toolchains through the agent's own RUSTUP_HOME or HOME.
    const char* rustup = std::getenv("RUSTUP_HOME");
    const char* home = std::getenv("HOME");
    if (rustup != nullptr || home != nullptr) {
      environment.push_back("RUSTUP_HOME=" + (rustup != nullptr ? std::string(rustup) : std::string(home) + "/.rustup"));
    }
    auto agent = std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
    EXPECT_TRUE(agent->wait_for_output("agent ready for inference jobs", 30s)) << agent->out();
    return agent;
  }

  // Queues an audit job and waits for its `complete` report; the audit result from its output.
  nlohmann::json run_audit(AgentProcess& agent, const Uuid& id, const models::RustAuditExecutionRequest& request) {
    models::NodeJob job = NodeControlPlane::job(id, std::string(kModel));
    job.parameters.max_tokens = 24;
    job.parameters.temperature = 0.0f;
    job.execution = models::InferenceExecutionRequest{Box<models::RustAuditExecutionRequest>(request)};
    plane_.queue_job(job);
    const std::string complete = NodeControlPlane::job_report_path(id, "complete");
    if (!plane_.wait_for(complete, 1, kAuditWait)) {
      ADD_FAILURE() << "no complete report\n" << agent.out() << agent.err();
      return nlohmann::json::object();
    }
    const nlohmann::json body = nlohmann::json::parse(plane_.requests_to(complete).front().body);
    const nlohmann::json result = nlohmann::json::parse(body["output"].get<std::string>());
    EXPECT_EQ(body["execution_result"]["kind"], "rust_audit");
    EXPECT_EQ(result["job_id"], id.to_string());
    EXPECT_FALSE(result.contains("artifact_payloads"));
    return result;
  }

  // Every artifact the node uploaded for the job arrived before its `complete` report.
  void expect_uploaded_before_complete(const Uuid& id, const std::set<std::string>& expected) {
    const std::string artifacts = NodeControlPlane::job_report_path(id, "rust-artifacts/");
    const std::string complete = NodeControlPlane::job_report_path(id, "complete");
    std::set<std::string> uploaded;
    bool completed = false;
    for (const auto& request : plane_.fake().requests()) {
      if (request.path == complete) completed = true;
      if (request.method == "POST" && request.path.starts_with(artifacts)) {
        EXPECT_FALSE(completed) << request.path << " came after the complete report";
        uploaded.insert(request.path.substr(artifacts.size()));
      }
    }
    EXPECT_EQ(uploaded, expected);
  }

  // The stages the progress reports announced, in order (ids of no stage as they came); a report
  // that repeats the one before it (the reporter's periodic tick) adds nothing.
  std::vector<std::string> reported_stages(const Uuid& id) const {
    std::vector<std::string> seen;
    for (const auto& request : plane_.requests_to(NodeControlPlane::job_report_path(id, "progress"))) {
      const std::string chain = nlohmann::json::parse(request.body)["output_hash_chain"];
      if (chain == execution::kEmptyOutputHashChain) continue;
      const std::optional<std::string_view> text = testing::audit_stage_text(chain);
      std::string stage = text ? std::string(*text) : "unknown " + chain;
      if (seen.empty() || seen.back() != stage) seen.push_back(std::move(stage));
    }
    return seen;
  }

  test_support::PrivateTempDir dir_;
  NodeControlPlane plane_;
  std::optional<std::string> cargo_path_;
  std::optional<testing::LlamaTools> tools_;
};

TEST_F(AuditAgentTest, ServesAuditRepairAndCiDiagnosisJobs) {
  auto agent = start();

  // A failing test with the compiler's own fix: every stage runs, the fix is applied and checked.
  const Uuid repair_job = Uuid::random_v4();
  models::RustAuditExecutionRequest repair;
  repair.endpoint = models::RustAuditEndpointType::AuditRepair;
  repair.repo_archive_base64 = testing::crate_with_compiler_fix().base64();
  repair.checks = {"cargo_check", "cargo_test"};
  repair.worker_model = kModel;
  repair.reviewer_model = kModel;
  const nlohmann::json repaired = run_audit(*agent, repair_job, repair);
  ASSERT_FALSE(repaired.empty());
  EXPECT_EQ(repaired["original_checks"][0]["status"], "failed");
  EXPECT_EQ(repaired["checks"][0]["status"], "passed");
  EXPECT_EQ(repaired["checks"][1]["status"], "passed");
  EXPECT_EQ(repaired["repair_attempts"],
            nlohmann::json::parse(R"([{"attempt":1,"patch_applied":true,"checks_passed":true,)"
                        R"("diagnosis":"Applied deterministic rustc suggestion to src/lib.rs:2."}])"));
  EXPECT_NE(repaired["repair_patch"].get<std::string>().find("+    let mut sum = 0;"), std::string::npos);
  // The repair patch's context line "pub fn total(" touches the public API, which escalates ahead
  // of the tiny model's low confidence; the reviewer answers no JSON, so it asks for changes.
  EXPECT_EQ(repaired["pipeline"]["escalation_reason"], "public_api_risk");
  EXPECT_EQ(repaired["pipeline"]["large_model_used"], true);
  EXPECT_EQ(repaired["review"]["approval"], "request_changes");
  EXPECT_EQ(repaired["status"], "request_changes");
  // The compiler's fix needs no worker call. The reviewer's stage text is shorter than the
  // triage's, and a job's reported byte count never goes down, so its announcement is held back.
  const std::vector<std::string> stages = {std::string(kStagePreparingSandbox), std::string(kStageRunningChecks),
                                           std::string(kStageRerunningChecks), std::string(kStageWorkerRepairTriage)};
  EXPECT_EQ(reported_stages(repair_job), stages);
  std::set<std::string> payloads;
  for (const std::string name : repaired["artifacts"]) {
    if (name != "final_report" && name != "repair_patch") payloads.insert(name);
  }
  EXPECT_EQ(payloads.size(), 5u);  // four check logs and the triage's output
  expect_uploaded_before_complete(repair_job, payloads);

  // An archive that is no archive: the early failure result, nothing uploaded.
  const Uuid broken_job = Uuid::random_v4();
  models::RustAuditExecutionRequest broken;
  broken.repo_archive_base64 = "bm90IGEgdGFyIGFyY2hpdmU=";  // "not a tar archive"
  broken.worker_model = kModel;
  broken.reviewer_model = kModel;
  const nlohmann::json early = run_audit(*agent, broken_job, broken);
  EXPECT_EQ(early["status"], "invalid_request");
  EXPECT_EQ(early["risk"], "unknown");
  EXPECT_EQ(early["findings"][0]["category"], "invalid_archive");
  EXPECT_TRUE(early["summary"].get<std::string>().starts_with("repo archive could not be unpacked: "));
  expect_uploaded_before_complete(broken_job, {});

  // A failed CI run, its archive and log fetched from the control plane's artifact store.
  const Uuid ci_job = Uuid::random_v4();
  const std::string archive = testing::crate_with_compiler_fix().base64();
  const std::string log = "running 1 test\ntest parser::tests::empty_input ... FAILED\n\nfailures:\n";
  plane_.store_rust_artifact(ci_job, "repo.tar.b64", archive);
  plane_.store_rust_artifact(ci_job, "ci.log", log);
  models::RustAuditExecutionRequest ci;
  ci.endpoint = models::RustAuditEndpointType::CiDiagnose;
  ci.input_artifacts.repo_archive_base64 = {"repo.tar.b64", crypto::sha256_hex(archive), archive.size()};
  ci.input_artifacts.ci_log = {"ci.log", crypto::sha256_hex(log), log.size()};
  ci.failed_command = "cargo test";
  ci.worker_model = kModel;
  ci.reviewer_model = kModel;
  const nlohmann::json diagnosed = run_audit(*agent, ci_job, ci);
  EXPECT_EQ(diagnosed["status"], "diagnosed");
  EXPECT_EQ(diagnosed["root_cause"], "Test parser::tests::empty_input failed.");
  EXPECT_EQ(diagnosed["summary"], diagnosed["root_cause"]);
  EXPECT_TRUE(diagnosed["checks"].empty());
  EXPECT_EQ(plane_.requests_to(NodeControlPlane::job_report_path(ci_job, "rust-artifacts/ci.log")).size(), 1u);
  EXPECT_EQ(reported_stages(ci_job).front(), "preparing sandbox");

  // Every sandbox went with its job.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "audits"));
}

// The agent started inside a git checkout, its temporary folder inside that checkout too, and a
// cargo configuration above that temporary folder whose compiler wrapper leaves a marker: the
// audits see neither the checkout's repository nor that configuration.
TEST_F(AuditAgentTest, AuditsSeeNothingAboveTheirSandbox) {
  const std::filesystem::path checkout = dir_ / "checkout";
  std::filesystem::create_directories(checkout / "state");
  ASSERT_EQ(test_support::run_program({"git", "init", "-q", checkout.string()}).exit_code, 0);
  const std::filesystem::path marker = dir_ / "wrapper-ran";
  const std::filesystem::path wrapper = dir_ / "wrapper.sh";
  test_support::write_file(wrapper, "#!/bin/sh\ntouch " + marker.string() + "\nexec \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  test_support::write_file(checkout / "tmp" / ".cargo" / "config.toml",
                           "[build]\nrustc-wrapper = \"" + wrapper.string() + "\"\n");
  auto agent = start({"ZARN_RUST_AUDIT_WORK_ROOT=", "TMPDIR=" + (checkout / "tmp").string()}, checkout / "state");

  // Both forms of diff reach the sandbox's own tree, so the code they break fails its check.
  const std::string git_diff =
      "diff --git a/src/lib.rs b/src/lib.rs\n--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,3 +1,3 @@\n"
      " fn add(a: u32, b: u32) -> u32 {\n-    a + b\n+    a + b + missing\n }\n";
  const std::string plain_diff =
      "--- a/src/lib.rs\n+++ b/src/lib.rs\n@@ -1,3 +1,3 @@\n fn add(a: u32, b: u32) -> u32 {\n-    a + b\n"
      "+    a + b + absent\n }\n";
  for (const std::string& diff : {git_diff, plain_diff}) {
    models::RustAuditExecutionRequest request;
    request.repo_archive_base64 = testing::passing_crate().base64();
    request.diff = diff;
    request.repair.enabled = false;
    request.review.model_policy = models::RustAuditModelPolicy::SmallOnly;
    request.worker_model = kModel;
    request.reviewer_model = kModel;
    const nlohmann::json result = run_audit(*agent, Uuid::random_v4(), request);
    EXPECT_EQ(result["status"], "request_changes") << diff;
    if (result["original_checks"].size() != 1) {
      ADD_FAILURE() << result.dump();
      continue;
    }
    EXPECT_EQ(result["original_checks"][0]["status"], "failed") << diff;
    EXPECT_NE(result["original_checks"][0]["log_excerpt"].get<std::string>().find("cannot find value"),
              std::string::npos)
        << result["original_checks"][0]["log_excerpt"];
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The sandboxes lay in the agent's own private folder beside its state, and went with their jobs.
  const std::filesystem::path work_root = checkout / "state" / "rust-audit";
  ASSERT_TRUE(std::filesystem::is_directory(work_root));
  EXPECT_EQ(std::filesystem::status(work_root).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(work_root));
}

// An agent killed mid-audit leaves its sandbox behind: the next start removes it, and only what
// the audit itself names so.
TEST_F(AuditAgentTest, LeftoverSandboxesAreRemovedAtStart) {
  const std::filesystem::path work_root = dir_ / "audits";
  const std::string leftover = "zarn-rust-audit-0123456789abcdef0123456789abcdef";
  test_support::write_file(work_root / leftover / "src" / "lib.rs", "fn a() {}\n");
  std::filesystem::permissions(work_root / leftover / "src", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_exec);
  test_support::write_file(work_root / (leftover + ".git") / "HEAD", "ref: refs/heads/main\n");
  const std::vector<std::string> foreign = {"zarn-rust-audit-notes/keep", "zarn-rust-audit-0123/keep", "notes/keep",
                                            leftover + ".old/keep"};
  for (const auto& file : foreign) test_support::write_file(work_root / file, "keep\n");
  auto agent = start();
  EXPECT_FALSE(std::filesystem::exists(work_root / leftover));
  EXPECT_FALSE(std::filesystem::exists(work_root / (leftover + ".git")));
  for (const auto& file : foreign) EXPECT_TRUE(std::filesystem::exists(work_root / file)) << file;
}

}  // namespace
}  // namespace zarn::rust_audit
