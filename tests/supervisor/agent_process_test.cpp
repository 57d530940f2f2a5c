// The real zarn-agent against a control plane that keeps node state: start-up and registration,
// heartbeats, long-poll claims, secret rotation, recovery of a refused session, a cancellation
// reaching a running job, graceful shutdown on SIGINT and SIGTERM, the startup report, and its
// resident llama-server (a stand-in) ending with a killed agent and with a job's deadline.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/types/utc_time.hpp"
#include "src/heartbeat/startup_diagnostics.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/ed25519_verify.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/raw_listener.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::supervisor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

constexpr auto kWait = 15s;
constexpr std::string_view kEnrollmentToken = "enroll-token-kept-out-of-logs";

class AgentProcessTest : public ::testing::Test {
 protected:
  // `environment_changes` ("NAME=value", or "NAME" to leave the variable out) apply over the
  // usual environment.
  std::unique_ptr<AgentProcess> start(const std::vector<std::string>& extra_args = {},
                                      AgentProcess::Stdout out = AgentProcess::Stdout::Collected,
                                      const std::optional<std::string>& api_base_url = std::nullopt,
                                      const std::vector<std::string>& environment_changes = {},
                                      const std::string& llama_cli = "/bin/true") {
    std::vector<std::string> args = {
        "run",
        "--api-base-url", api_base_url.value_or(plane_.base_url()),
        "--session-file", (dir_ / "session.json").string(),
        "--node-name", "e2e node",
        "--heartbeat-interval-secs", "1",
        "--node-secret-rotate-interval-secs", "2",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        "--shutdown-grace-secs", "1",
        "--shutdown-cancel-grace-secs", "5",
        "--llama-cli-path", llama_cli,
        "--llama-tokenize-path", "/bin/true",
    };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        // The audit tools and nvidia-smi are not what this test is about; probing them is slow.
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=" + std::string(kEnrollmentToken)};
    for (const std::string& change : environment_changes) {
      const std::string name = change.substr(0, change.find('='));
      std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name + "="); });
      if (change.size() > name.size()) environment.push_back(change);
    }
    return std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment, out);
  }

  static void expect_logged(AgentProcess& agent, const std::string& text, std::size_t count = 1) {
    EXPECT_TRUE(agent.wait_for_output(text, kWait, count)) << "missing: " << text << "\n" << agent.out();
  }

  // The heartbeats that reported the node unavailable: those of a shutdown.
  std::size_t unavailable_heartbeats() const {
    std::size_t count = 0;
    for (const auto& beat : plane_.requests_to(NodeControlPlane::node_path("heartbeat"))) {
      if (!body(beat)["available"].get<bool>()) ++count;
    }
    return count;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  json status_file() const { return json::parse(test_support::read_file(dir_ / "session.status.json")); }

  static json body(const test_support::RecordedRequest& request) { return json::parse(request.body); }

  // A local model source for the node to serve.
  std::vector<std::string> model_args() const {
    const auto model = dir_ / "models" / "tiny-coder-Q4_0.gguf";
    test_support::write_file(model, "GGUF stand-in: the node reads no model before a job needs it");
    return {"--model-sources", model.string()};
  }

  // The agent claims a job of its model; the control plane holds the job's prepare answer for
  // three seconds, so the job is still running while a stop signal reaches it.
  void run_job(AgentProcess& agent, const Uuid& request_id) {
    plane_.hold_prepare(3s);
    plane_.queue_job(NodeControlPlane::job(request_id, "tiny-coder-q4_0"));
    expect_logged(agent, "claimed inference job request_id=" + request_id.to_string() + " model=tiny-coder-q4_0");
  }

  // With one job running: the drain heartbeat, Shutdown sent to the job once the first grace
  // expired, the cancellation heartbeat, and a successful exit.
  void expect_graceful_shutdown(AgentProcess& agent, int signal, const Uuid& running) {
    const std::size_t heartbeats_before = plane_.requests_to(NodeControlPlane::node_path("heartbeat")).size();
    agent.signal(signal);
    EXPECT_EQ(agent.wait_for_exit(kWait), 0) << agent.out() << agent.err();
    const std::string out = agent.out();
    for (const std::string& line : std::vector<std::string>{
             "shutdown signal received", "entering graceful shutdown drain inflight_jobs=1",
          "shutdown grace expired; canceling in-flight jobs inflight_jobs=", " signaled_jobs=1\n",
          "signaled local job cancellation during shutdown request_id=" + running.to_string(),
          "reported shutdown-interrupted inference job request_id=" + running.to_string(),
          "all in-flight jobs exited after shutdown cancellation"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    const auto fails = plane_.requests_to(NodeControlPlane::job_report_path(running, "fail"));
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(body(fails[0])["error"], "agent shutdown interrupted local inference before completion");
    // The two shutdown heartbeats are the ones without diagnostics; they, and the periodic
    // heartbeats sent during the grace periods, report the node unavailable.
    const auto heartbeats = plane_.requests_to(NodeControlPlane::node_path("heartbeat"));
    std::vector<json> shutdown_beats;
    for (std::size_t i = heartbeats_before; i < heartbeats.size(); ++i) {
      const json beat = body(heartbeats[i]);
      if (!beat.contains("diagnostics")) shutdown_beats.push_back(beat);
    }
    EXPECT_FALSE(body(heartbeats.back())["available"].get<bool>());
    ASSERT_EQ(shutdown_beats.size(), 2u);
    for (const json& beat : shutdown_beats) EXPECT_FALSE(beat["available"].get<bool>()) << beat;
    EXPECT_EQ(shutdown_beats[0]["active_jobs"], 1);
    EXPECT_EQ(shutdown_beats[0]["operator_action_updates"], json::array());
  }

  void expect_no_secret_shown(const AgentProcess& agent) const {
    std::vector<std::string> secrets = plane_.issued_secrets();
    secrets.emplace_back(kEnrollmentToken);
    secrets.push_back(test_support::read_file(dir_ / "session.enrollment-key"));
    const std::string status = test_support::read_file(dir_ / "session.status.json");
    for (const auto& secret : secrets) {
      for (const auto& [where, text] : {std::pair{"stdout", agent.out()}, {"stderr", agent.err()}, {"status file", status}}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows a secret";
      }
    }
  }

  // The agent with model_args() served by the stand-in `server` as its resident llama-server.
  std::unique_ptr<AgentProcess> start_with_server(const test_support::LlamaStandIn& server) {
    std::vector<std::string> args = model_args();
    args.insert(args.end(), {"--llama-server-path", server.program(), "--llama-server-parallel", "1"});
    auto agent = start(args);
    expect_logged(*agent, "agent ready for inference jobs");
    return agent;
  }

  // The agent's children that run the stand-in `server` (under its interpreter).
  static std::vector<pid_t> servers_of(const AgentProcess& agent, const test_support::LlamaStandIn& server) {
    std::vector<pid_t> found = test_support::child_processes(agent.pid());
    std::erase_if(found, [&](pid_t pid) {
      const std::string cmdline = test_support::proc_file_text("/proc/" + std::to_string(pid) + "/cmdline");
      return cmdline.find(server.program()) == std::string::npos;
    });
    return found;
  }

  test_support::TempDir dir_;
  NodeControlPlane plane_;
};

// A resident server holds its model's memory for as long as it lives: a killed agent takes its
// servers along instead of leaving them to init, beside those its next start brings up.
TEST_F(AgentProcessTest, AKilledAgentLeavesNoResidentServerBehind) {
  const test_support::LlamaStandIn server("llama-server", "ok");
  auto agent = start_with_server(server);
  const models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), "tiny-coder-q4_0");
  plane_.queue_job(job);
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::job_report_path(job.request_id, "complete"), 1, kWait)) << agent->out();
  const std::vector<pid_t> servers = servers_of(*agent, server);
  ASSERT_EQ(servers.size(), 1u) << agent->out();

  agent->signal(SIGKILL);
  ASSERT_TRUE(agent->wait_for_exit(kWait));
  EXPECT_TRUE(test_support::stopped_running_within(servers[0], 2s)) << "the resident server outlived the agent";
}

// A server that never becomes ready holds its job only until the job's deadline: the readiness
// wait is raced against the job's stop, and the start is given up with it.
TEST_F(AgentProcessTest, ADeadlinePassingWhileTheResidentServerStartsEndsTheJobAndTheStart) {
  const test_support::LlamaStandIn server("llama-server", "unhealthy");
  auto agent = start_with_server(server);
  plane_.set_runtime_deadline(UtcTime::from_unix(UtcTime::now().unix_seconds() + 3));
  const models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), "tiny-coder-q4_0");
  plane_.queue_job(job);
  ASSERT_TRUE(server.wait_for_starts(1, kWait)) << agent->out();
  const std::vector<pid_t> starting = servers_of(*agent, server);
  ASSERT_EQ(starting.size(), 1u) << agent->out();

  // The readiness wait alone would last 20 s.
  const std::string fail_path = NodeControlPlane::job_report_path(job.request_id, "fail");
  ASSERT_TRUE(plane_.wait_for(fail_path, 1, 60s)) << agent->out();
  const auto failed_after = plane_.requests_to(fail_path).front().received_at - *plane_.handed_out_at(job.request_id);
  EXPECT_LT(failed_after, 12s) << agent->out();
  EXPECT_EQ(body(plane_.requests_to(fail_path).front())["error"],
            "server runtime deadline arrived before local inference completed");
  EXPECT_TRUE(test_support::stopped_running_within(starting[0], 5s)) << "the start went on";
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
}

TEST_F(AgentProcessTest, RunsAsANodeUntilInterrupted) {
  auto agent = start(model_args());
  expect_logged(*agent, "agent ready for inference jobs installation_id=");

  // Registration, after the enrollment-key recovery found no node.
  ASSERT_EQ(plane_.requests_to("/v1/nodes/recover/challenge").size(), 1u);
  const auto registrations = plane_.requests_to("/v1/nodes/register");
  ASSERT_EQ(registrations.size(), 1u);
  const json registration = body(registrations[0]);
  EXPECT_EQ(registration["node_name"], "e2e node");
  EXPECT_EQ(registration["enrollment_token"], kEnrollmentToken);
  const std::string installation_id = registration["installation_id"];
  EXPECT_NE(agent->out().find("node_id=" + std::string(NodeControlPlane::kNodeId) + " node_name=\"e2e node\" control_planes=\"[\\\"" +
                              plane_.base_url() + "\\\"]\" active_control_plane=" + plane_.base_url() +
                              " control_plane_cert_pins=None models=\"[\\\"tiny-coder-q4_0\\\"]\""),
            std::string::npos)
      << agent->out();

  // The first heartbeat, signed with the registered session and carrying the whole body.
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  ASSERT_TRUE(plane_.wait_for(heartbeat, 1, kWait));
  const auto first_beat = plane_.requests_to(heartbeat).front();
  EXPECT_EQ(first_beat.header("x-node-secret"), "node-secret-0");
  const json beat = body(first_beat);
  for (const char* key : {"active_jobs", "available", "ephemeral_registration", "build_channel", "requested_max_concurrency",
                          "software", "execution_profile", "managed_models", "capabilities", "model_cache_states",
                          "model_inventory", "model_action_updates", "openclaw_runtime_inventory", "host_telemetry",
                          "diagnostics", "operator_action_updates", "usage_receipts"}) {
    EXPECT_TRUE(beat.contains(key)) << key;
  }
  EXPECT_EQ(beat["active_jobs"], 0);
  EXPECT_TRUE(beat["available"].get<bool>());
  EXPECT_EQ(beat["requested_max_concurrency"], 1);
  EXPECT_EQ(beat["capabilities"]["max_concurrent_jobs"], 1);
  EXPECT_EQ(beat["software"]["agent_version"], "0.1.0");
  EXPECT_EQ(beat["host_telemetry"]["queue_saturation"], 0.0);
  EXPECT_FALSE(beat.contains("status"));

  // Long-poll claims, each asking for one job.
  const std::string claim = NodeControlPlane::node_path("jobs/claim");
  ASSERT_TRUE(plane_.wait_for(claim, 2, kWait));
  EXPECT_EQ(body(plane_.requests_to(claim).front()), json::parse(R"({"max_jobs":1,"wait_timeout_secs":1})"));

  // The status file mirrors the node identity and the transport.
  json status = status_file();
  EXPECT_EQ(status["installation_id"], installation_id);
  EXPECT_EQ(status["node_id"], NodeControlPlane::kNodeId);
  EXPECT_EQ(status["node_name"], "e2e node");
  EXPECT_EQ(status["control_planes"], json::array({plane_.base_url()}));
  EXPECT_EQ(status["active_control_plane"], plane_.base_url());
  EXPECT_TRUE(status["last_control_plane_success_at"].is_string());
  EXPECT_EQ(status["last_control_plane_http_status"], 200);

  // A rotated secret signs the heartbeats that follow.
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::node_path("rotate-secret"), 1, kWait));
  expect_logged(*agent, "rotated node secret path=");
  const std::string rotated = plane_.issued_secrets().at(1);
  EXPECT_EQ(rotated, "rotated-secret-1");
  const auto signed_with = [&](const std::string& path, const std::string& secret) {
    for (const auto& request : plane_.requests_to(path)) {
      if (request.header("x-node-secret") == secret) return true;
    }
    return false;
  };
  for (std::size_t beats = plane_.requests_to(heartbeat).size() + 1; !signed_with(heartbeat, rotated); ++beats) {
    ASSERT_TRUE(plane_.wait_for(heartbeat, beats, kWait));
  }

  // A refused secret: the node recovers its session with the enrollment key and claims with it.
  plane_.revoke_secrets();
  expect_logged(*agent, "recovered node session via enrollment-key recovery");
  const std::string recovered = plane_.issued_secrets().back();
  EXPECT_TRUE(recovered.starts_with("node-secret-")) << recovered;
  for (std::size_t claims = plane_.requests_to(claim).size() + 1; !signed_with(claim, recovered); ++claims) {
    ASSERT_TRUE(plane_.wait_for(claim, claims, kWait));
  }
  // The session file holds the recovered secret, or one rotated from it since.
  const auto issued = plane_.issued_secrets();
  const std::string saved = json::parse(test_support::read_file(dir_ / "session.json"))["node_secret"];
  EXPECT_GE(std::find(issued.begin(), issued.end(), saved), std::find(issued.begin(), issued.end(), recovered));
  EXPECT_NE(std::find(issued.begin(), issued.end(), saved), issued.end());

  // A cancellation in a heartbeat answer reaches the running job's stop signal.
  const Uuid cancelled = Uuid::random_v4();
  run_job(*agent, cancelled);
  plane_.cancel_in_heartbeats({cancelled});
  expect_logged(*agent, "received cancellation request for running job request_id=" + cancelled.to_string());
  expect_logged(*agent, "reported canceled inference job request_id=" + cancelled.to_string());
  plane_.cancel_in_heartbeats({});

  const Uuid running = Uuid::random_v4();
  run_job(*agent, running);
  expect_graceful_shutdown(*agent, SIGINT, running);
  expect_no_secret_shown(*agent);
}

TEST_F(AgentProcessTest, SigtermDrainsLikeAnInterrupt) {
  auto agent = start(model_args());
  expect_logged(*agent, "agent ready for inference jobs");
  const Uuid running = Uuid::random_v4();
  run_job(*agent, running);
  expect_graceful_shutdown(*agent, SIGTERM, running);
}

// An interrupt right after the ready line, while the background tasks are still being
// started, drains like any other; a crash's leftovers beside the agent's files go at start-up.
TEST_F(AgentProcessTest, AnInterruptRightAfterTheReadyLineDrainsGracefully) {
  const std::string leftover_id(32, 'c');
  for (const char* file : {"session.json", "session.enrollment-key", "session.installation-id", "session.status.json"}) {
    test_support::write_file(dir_ / ("." + std::string(file) + "." + leftover_id + ".tmp"), "half a secret");
  }
  std::size_t drains = 0;
  for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
    auto agent = start();
    ASSERT_TRUE(agent->wait_for_output("agent ready for inference jobs", kWait)) << agent->out() << agent->err();
    agent->signal(signal);
    ASSERT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
    for (const char* line : {"shutdown signal received\n", "entering graceful shutdown drain inflight_jobs=0\n",
                             "all in-flight jobs finished during shutdown grace period\n"}) {
      EXPECT_NE(agent->out().find(line), std::string::npos) << line << "\n" << agent->out();
    }
    EXPECT_GT(unavailable_heartbeats(), drains) << "the drain heartbeat went out";
    drains = unavailable_heartbeats();
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"model-cache", "session.enrollment-key", "session.installation-id",
                                               "session.json", "session.status.json"}));
}

TEST_F(AgentProcessTest, AnInterruptDuringStartUpEndsItWithNothingHalfWritten) {
  // Registration never answers: the agent waits in start-up.
  plane_.fake().respond("POST", "/v1/nodes/register", {.body = "{}", .delay = std::chrono::minutes(10)});
  auto agent = start();
  ASSERT_TRUE(plane_.wait_for("/v1/nodes/register", 1, kWait));
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
  EXPECT_NE(agent->out().find("shutdown signal received\n"), std::string::npos) << agent->out();
  EXPECT_EQ(agent->out().find("agent ready"), std::string::npos);
  EXPECT_EQ(agent->err(), "");
  // The files written before the interrupt are whole; no session, no temporary file.
  EXPECT_EQ(files(),
            (std::vector<std::string>{"model-cache", "session.enrollment-key", "session.installation-id", "session.status.json"}));
  EXPECT_EQ(status_file()["node_id"], nullptr);
}

// The llama.cpp tools are asked "--help" before the node registers; one that never answers is
// given up on at the stop, which then ends the agent at once.
TEST_F(AgentProcessTest, AnInterruptDuringAHungToolProbeAtStartUpEndsTheAgentAtOnce) {
  const auto tool = dir_ / "hung-llama-cli";
  const auto probed = dir_ / "probed";
  test_support::write_file(tool, "#!/bin/sh\ntouch '" + probed.string() + "'\nexec sleep 60\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  auto agent = start(model_args(), AgentProcess::Stdout::Collected, std::nullopt, {}, tool.string());
  for (int polls = 0; !std::filesystem::exists(probed) && polls < 1500; ++polls) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(probed)) << agent->out() << agent->err();
  const auto stopped_at = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kWait + 60s), 0) << agent->out() << agent->err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s) << agent->out();
  EXPECT_EQ(agent->out().find("agent ready"), std::string::npos);
}

// The stop writes what the node last knew to the status file, also what the refresh period would
// have held back (the success of the shutdown heartbeat).
TEST_F(AgentProcessTest, TheStopWritesTheLastStatus) {
  auto agent = start();
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::node_path("heartbeat"), 2, kWait)) << agent->out();
  const UtcTime stopped_at = UtcTime::now();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
  const auto last_success = UtcTime::parse(status_file()["last_control_plane_success_at"].get<std::string>());
  ASSERT_TRUE(last_success.has_value());
  EXPECT_GE(*last_success, stopped_at) << status_file().dump(2);
}

// Shutdown against a control plane that takes the job and then never answers a heartbeat: each
// shutdown heartbeat is given up at the end of its grace period (1 s each here), well before the
// request timeout (45 s).
TEST_F(AgentProcessTest, ShutdownEndsWithinItsGraceWhenTheControlPlaneHangs) {
  auto agent = start(model_args());
  expect_logged(*agent, "agent ready for inference jobs");
  const Uuid running = Uuid::random_v4();
  run_job(*agent, running);
  plane_.fake().respond("POST", NodeControlPlane::node_path("heartbeat"), {.body = "{}", .delay = std::chrono::minutes(10)});
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
  for (const char* line : {"failed to publish shutdown drain heartbeat error=\"the control plane did not answer within "
                           "the grace period\"\n",
                           "failed to publish shutdown cancellation heartbeat error=\"the control plane did not answer "
                           "within the grace period\"\n",
                           "all in-flight jobs exited after shutdown cancellation"}) {
    EXPECT_NE(agent->out().find(line), std::string::npos) << line << "\n" << agent->out();
  }
}

// Standard output whose reader went away fails each log line with EPIPE; the agent runs on and
// still drains on the interrupt.
TEST_F(AgentProcessTest, AClosedStandardOutputDoesNotEndTheAgent) {
  auto agent = start({}, AgentProcess::Stdout::Closed);
  ASSERT_TRUE(plane_.wait_for(NodeControlPlane::node_path("heartbeat"), 1, kWait)) << agent->err();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->err();
  EXPECT_EQ(unavailable_heartbeats(), 1u) << "the drain heartbeat went out";
}

// Text from a hostile control plane reaches the operator's terminal without its control
// sequences: in log lines, and in the error report that ends the process.
TEST_F(AgentProcessTest, ControlSequencesFromTheControlPlaneNeverReachTheTerminal) {
  const std::string hostile("denied\x1b]0;owned\x07\x1b[2J\x1b[31m\0\r", 27);
  auto agent = start();
  expect_logged(*agent, "agent ready for inference jobs");
  plane_.fake().respond("POST", NodeControlPlane::node_path("heartbeat"), {.status = 500, .body = hostile});
  expect_logged(*agent, "heartbeat failed error=");
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0);
  EXPECT_NE(agent->out().find("500 Internal Server Error: denied\\0\""), std::string::npos) << agent->out();
  EXPECT_EQ(agent->out().find('\x1b'), std::string::npos);
  EXPECT_EQ(agent->out().find('\r'), std::string::npos);

  std::filesystem::remove(dir_ / "session.json");
  plane_.refuse_registration(403, hostile);
  plane_.fake().respond("POST", "/v1/nodes/recover/challenge", {.status = 404, .body = "no node"});
  auto refused = start();
  EXPECT_EQ(refused->wait_for_exit(kWait), 1);
  EXPECT_EQ(refused->err(),
            "Error: request to " + plane_.base_url() + "/v1/nodes/register failed with 403 Forbidden: denied\\0\n");
}

TEST_F(AgentProcessTest, ServesAConfiguredLocalModelAndReportsIt) {
  const std::vector<std::string> args = model_args();
  const std::string& model = args.back();
  auto agent = start(args);
  expect_logged(*agent, "models=\"[\\\"tiny-coder-q4_0\\\"]\"");

  const json expected_profile = {
      {"runtime_backend", "llama.cpp"},
      {"model_artifact_hash", crypto::sha256_hex("tiny-coder-q4_0=gguf:local:" + model)},
      {"quantization", "Q4"},
      {"context_window", 32768},
      {"tokenizer_revision", "/bin/true"},
  };
  const auto registrations = plane_.requests_to("/v1/nodes/register");
  ASSERT_EQ(registrations.size(), 1u);
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  ASSERT_TRUE(plane_.wait_for(heartbeat, 1, kWait));
  for (const json& report : {body(registrations[0]), body(plane_.requests_to(heartbeat).front())}) {
    EXPECT_FALSE(report["managed_models"].get<bool>());
    EXPECT_EQ(report["execution_profile"], expected_profile);
    EXPECT_EQ(report["capabilities"]["supported_models"], json::array({"tiny-coder-q4_0"}));
    EXPECT_EQ(report["capabilities"]["model_execution_capabilities"],
              json::parse(R"([{"model":"tiny-coder-q4_0","chat":true,"embeddings":true,"tools":true}])"));
    EXPECT_EQ(report["model_cache_states"], json::parse(R"([{"model":"tiny-coder-q4_0","state":"cached"}])"));
    EXPECT_EQ(report["model_inventory"], json::array());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "model-cache"));
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
}

TEST_F(AgentProcessTest, FailedAuthenticationSendsTheStartupReport) {
  plane_.refuse_registration(403, "enrollment token rejected");
  auto agent = start();
  EXPECT_EQ(agent->wait_for_exit(kWait), 1);
  EXPECT_EQ(agent->err(), "Error: request to " + plane_.base_url() +
                              "/v1/nodes/register failed with 403 Forbidden: enrollment token rejected\n");

  const auto reports = plane_.requests_to("/v1/nodes/startup-diagnostics");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("x-node-secret"), std::nullopt);
  const json report = body(reports[0]);
  const json& issues = report["diagnostics"]["active_issues"];
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["code"], "node_auth_failed");
  EXPECT_EQ(issues[0]["suggested_actions"], json::array({"rerun_preflight"}));
  const auto generated_at = UtcTime::parse(report["diagnostics"]["generated_at"].get<std::string>());
  ASSERT_TRUE(generated_at);
  const std::string signed_text = heartbeat::startup_diagnostics_signature_message(
      report["installation_id"].get<std::string>(), "e2e node", report["wallet_address"].get<std::string>(), *generated_at);
  EXPECT_TRUE(test_support::ed25519_verifies(report["enrollment_pubkey"].get<std::string>(), signed_text,
                                             report["enrollment_signature"].get<std::string>()));
  EXPECT_EQ(status_file()["diagnostics"]["active_issues"][0]["code"], "node_auth_failed");
  expect_no_secret_shown(*agent);
}

// Requests carry the node secret, the enrollment token or both: in clear they go to this
// machine alone. A name that only looks like a loopback address (here it leads to an address of
// this host that is not a loopback address) is refused as the configured control plane and as a
// discovered replica, and a control plane on this machine is reached without the proxies the
// environment names. Both listeners count what reaches them.
TEST_F(AgentProcessTest, RequestsInClearNeverLeaveThisMachine) {
  const auto off_host_address = test_support::non_loopback_ipv4_address();
  if (!off_host_address) GTEST_SKIP() << "this host has no IPv4 address but loopback ones";
  test_support::RawListener off_host(*off_host_address);
  test_support::RawListener proxy;
  const std::string look_alike = "http://127.0.0.1.evil.test:" + std::to_string(off_host.port());
  const auto hosts = dir_ / "hosts";
  test_support::write_file(hosts, "127.0.0.1 localhost\n" + *off_host_address + " 127.0.0.1.evil.test\n");
  const std::string proxy_url = "http://" + proxy.authority();
  const std::vector<std::string> proxies = {"NO_PROXY", "http_proxy=" + proxy_url, "https_proxy=" + proxy_url,
                                            "ALL_PROXY=" + proxy_url};
  plane_.fake().respond("GET", "/v1/control-plane/replicas", {.body = R"([{"advertise_url":")" + look_alike + R"("}])"});
  // Heartbeats fail over to the replicas the node knows.
  plane_.fake().respond("POST", NodeControlPlane::node_path("heartbeat"), {.status = 503, .body = "busy"});

  const auto unavailable = test_support::run_with_private_files({{hosts, "/etc/hosts"}}, [&] {
    auto configured = start({}, AgentProcess::Stdout::Collected, look_alike, proxies);
    EXPECT_EQ(configured->wait_for_exit(kWait), 1) << configured->out();
    EXPECT_NE(configured->err().find("control plane URL " + look_alike + " must use https://"), std::string::npos)
        << configured->err();

    auto discovered = start({}, AgentProcess::Stdout::Collected, std::nullopt, proxies);
    expect_logged(*discovered, "ignoring discovered control plane replicas ignored_control_planes=1 examples=");
    const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
    EXPECT_TRUE(plane_.wait_for(heartbeat, plane_.requests_to(heartbeat).size() + 2, kWait));
    discovered->signal(SIGTERM);
    EXPECT_EQ(discovered->wait_for_exit(kWait), 0) << discovered->out() << discovered->err();
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
  EXPECT_EQ(off_host.bytes_received(), 0u);
  EXPECT_EQ(proxy.bytes_received(), 0u);
}

// A SIGTERM while the control plane holds a session recovery: the recovery ends on the stop,
// the drain heartbeat goes out and the agent exits within its grace, with no registration after
// the stop.
TEST_F(AgentProcessTest, SigtermEndsAHeldSessionRecovery) {
  auto agent = start();
  expect_logged(*agent, "agent ready for inference jobs");
  const auto registrations = plane_.requests_to("/v1/nodes/register").size();
  plane_.fake().respond("POST", "/v1/nodes/recover/challenge", {.body = "{}", .delay = std::chrono::minutes(10)});
  plane_.revoke_secrets();
  ASSERT_TRUE(plane_.wait_for("/v1/nodes/recover/challenge", 2, kWait));
  const std::size_t drains = unavailable_heartbeats();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_for_exit(kWait), 0) << agent->out() << agent->err();
  EXPECT_GT(unavailable_heartbeats(), drains) << "the drain heartbeat went out";
  EXPECT_EQ(plane_.requests_to("/v1/nodes/register").size(), registrations);
}

}  // namespace
}  // namespace zarn::supervisor
