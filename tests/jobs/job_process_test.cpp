// The real zarn-agent running jobs against a control plane that keeps node state: a job whose
// model the node does not have, and a job that holds the node at its concurrency cap until a
// heartbeat answer cancels it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

constexpr auto kProcessWait = 15s;
const std::string kModelId = "tiny-coder-q4_0";

class JobProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentProcess> start() {
    const auto model = dir_ / "models" / "tiny-coder-Q4_0.gguf";
    test_support::write_file(model, "GGUF stand-in: the node reads no model before a job needs it");
    const std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (dir_ / "session.json").string(),
        "--heartbeat-interval-secs", "1",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        "--shutdown-grace-secs", "1",
        "--shutdown-cancel-grace-secs", "1",
        "--llama-cli-path", "/bin/true",
        "--llama-tokenize-path", "/bin/true",
        "--model-sources", model.string(),
    };
    const std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=job-test-token"};
    auto agent = std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
    EXPECT_TRUE(agent->wait_for_output("agent ready for inference jobs", kProcessWait)) << agent->out();
    return agent;
  }

  void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(kProcessWait), 0) << agent.out() << agent.err();
  }

  // The index of each request in the fake's log whose path is `path`.
  std::vector<std::size_t> positions(const std::string& path) const {
    std::vector<std::size_t> out;
    const auto requests = plane_.fake().requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].path.substr(0, requests[i].path.find('?')) == path) out.push_back(i);
    }
    return out;
  }

  test_support::TempDir dir_;
  mutable NodeControlPlane plane_;
};

TEST_F(JobProcessTest, AJobOfAnUnknownModelEndsWithOneSignedFailReportAndTheNodeClaimsAgain) {
  auto agent = start();
  const Uuid request_id = Uuid::random_v4();
  const models::NodeJob job = NodeControlPlane::job(request_id, "nope");
  plane_.queue_job(job);
  const std::string fail_path = NodeControlPlane::job_report_path(request_id, "fail");
  ASSERT_TRUE(plane_.wait_for(fail_path, 1, kProcessWait)) << agent->out();

  const auto fails = plane_.requests_to(fail_path);
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body, R"({"claim_id":")" + job.claim_id.to_string() +
                               R"(","error":"model 'nope' is not configured or staged on this node","local_fault":true,"failure_class":"runtime_failure"})");
  // Signed like every node request: HMAC-SHA-256 of method, path, time and body digest.
  const std::string secret = fails[0].header("x-node-secret").value_or("");
  const std::string timestamp = fails[0].header("x-node-timestamp").value_or("");
  EXPECT_EQ(secret, plane_.issued_secrets().back());
  EXPECT_EQ(fails[0].header("x-node-signature"),
            crypto::hmac_sha256_hex(secret, "POST\n" + fail_path + "\n" + timestamp + "\n" + crypto::sha256_hex(fails[0].body)));
  EXPECT_TRUE(plane_.requests_to(NodeControlPlane::job_report_path(request_id, "prepare")).empty());

  // The job is over: the node claims again.
  const std::string claim_path = NodeControlPlane::node_path("jobs/claim");
  for (std::size_t claims = plane_.requests_to(claim_path).size() + 1; positions(claim_path).back() < positions(fail_path).front();
       ++claims) {
    ASSERT_TRUE(plane_.wait_for(claim_path, claims, kProcessWait));
  }
  EXPECT_TRUE(agent->wait_for_output("warning zarn_agent: reported local prepare failure request_id=" + request_id.to_string(), kProcessWait))
      << agent->out();
  stop(*agent);
}

TEST_F(JobProcessTest, ARunningJobHoldsTheNodeAtItsCapUntilAHeartbeatCancelsIt) {
  auto agent = start();
  plane_.hold_prepare(5s);
  const Uuid request_id = Uuid::random_v4();
  const models::NodeJob job = NodeControlPlane::job(request_id, kModelId);
  plane_.queue_job(job);
  const std::string prepare_path = NodeControlPlane::job_report_path(request_id, "prepare");
  ASSERT_TRUE(plane_.wait_for(prepare_path, 1, kProcessWait)) << agent->out();

  // While the job runs, a heartbeat reports it and the node unavailable, and no claim goes out.
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  const std::string claim_path = NodeControlPlane::node_path("jobs/claim");
  const std::size_t claims_before = plane_.requests_to(claim_path).size();
  // The second beat from now was certainly built after the claim.
  ASSERT_TRUE(plane_.wait_for(heartbeat, plane_.requests_to(heartbeat).size() + 2, kProcessWait));
  const json beat = json::parse(plane_.requests_to(heartbeat).back().body);
  EXPECT_EQ(beat["active_jobs"], 1) << agent->out();
  EXPECT_FALSE(beat["available"].get<bool>());
  EXPECT_EQ(plane_.requests_to(claim_path).size(), claims_before);

  // The cancellation of an unknown request is passed over; the running job's ends it.
  const Uuid unknown = Uuid::random_v4();
  plane_.cancel_in_heartbeats({unknown, request_id});
  const std::string cancel_path = NodeControlPlane::job_report_path(request_id, "cancel");
  ASSERT_TRUE(plane_.wait_for(cancel_path, 1, kProcessWait)) << agent->out();
  plane_.cancel_in_heartbeats({});
  EXPECT_TRUE(agent->wait_for_output("reported canceled inference job request_id=" + request_id.to_string(), kProcessWait));

  const auto cancels = plane_.requests_to(cancel_path);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].body, R"({"claim_id":")" + job.claim_id.to_string() + "\"}");
  EXPECT_TRUE(plane_.requests_to(NodeControlPlane::job_report_path(request_id, "fail")).empty());
  EXPECT_EQ(agent->out().find("received cancellation request for running job request_id=" + unknown.to_string()),
            std::string::npos);
  stop(*agent);
}

}  // namespace
}  // namespace zarn::jobs
