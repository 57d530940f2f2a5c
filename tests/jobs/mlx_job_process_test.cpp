// The real zarn-agent serving an MLX model (a local model directory) through its MLX helper,
// run by Debian's python3 with the stand-in mlx_lm and transformers packages of
// tests/fixtures/mlx_python, which claims a new enough Python for the helper's probe. The
// stand-in echoes the prompt as the generated text and fails a prompt of "!fail"; every start
// of the interpreter is recorded with its pid and arguments, which is how helper starts are
// counted here.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

// A loaded machine starts Python slowly: waits are generous and never asserted on.
constexpr auto kMlxWait = 60s;
const std::string kMlxModelId = "tiny-mlx";
const std::string kMlxStandInPython = ZARN_FIXTURES_DIR "/mlx_python/python3-standin";

// /proc/meminfo as the kernel writes it, with MemTotal last: a sample read while the file is
// rewritten lacks it and tells nothing, never a wrong pressure.
std::string meminfo_text(std::uint64_t total_kib, std::uint64_t available_kib) {
  return "MemAvailable: " + std::to_string(available_kib) + " kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\nMemTotal: " +
         std::to_string(total_kib) + " kB\n";
}
constexpr std::uint64_t kTotalKib = 16 * 1024 * 1024;
// 50 % and 80 % of the memory in use: nominal and warning pressure.
const std::string kNominalMeminfo = meminfo_text(kTotalKib, kTotalKib / 2);
const std::string kWarningMeminfo = meminfo_text(kTotalKib, kTotalKib / 5);

// Whether this host lets an unprivileged process bind a file over /proc/meminfo in a mount
// namespace of its own.
bool can_bind_meminfo() {
  const auto probe = test_support::run_program(
      {"unshare", "-rm", "sh", "-c", "mount --bind /proc/version /proc/meminfo && grep -q Linux /proc/meminfo"});
  return probe.exit_code == 0;
}

class MlxJobProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory is an MLX model source; the stand-in loads nothing from it.
    std::filesystem::create_directories(model_dir_);
    write_meminfo(kNominalMeminfo);
  }

  // The agent with `extra` options. With `fixture_meminfo`, it runs in a mount namespace of its
  // own in which /proc/meminfo is the test's file.
  std::unique_ptr<AgentProcess> start(const std::vector<std::string>& extra, bool fixture_meminfo = false) {
    std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (dir_ / "session.json").string(),
        "--heartbeat-interval-secs", "1",
        "--claim-long-poll-timeout-secs", "1",
        "--poll-interval-secs", "0",
        "--shutdown-grace-secs", "5",
        "--shutdown-cancel-grace-secs", "5",
        "--progress-update-min-interval-ms", "0",
        "--mlx-python-path", kMlxStandInPython,
        "--model-sources", model_dir_.string(),
    };
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=mlx-job-test-token", "STANDIN_PYTHON_VERSION=3.12.0",
        "STANDIN_MLX_STARTS=" + starts_file().string(), "STANDIN_MLX_LOG=" + calls_file().string()};
    environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
    std::string program = ZARN_AGENT_PATH;
    if (fixture_meminfo) {
      args.insert(args.begin(), {"-rm", "sh", "-c", "mount --bind \"$0\" /proc/meminfo && exec \"$@\"",
                                 meminfo_file().string(), ZARN_AGENT_PATH});
      program = "/usr/bin/unshare";
    }
    auto agent = std::make_unique<AgentProcess>(program, args, environment);
    if (agent->wait_for_output("agent ready for inference jobs", kMlxWait)) return agent;
    ADD_FAILURE() << agent->out() << agent->err();
    return nullptr;
  }

  void stop(AgentProcess& agent) {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(kMlxWait), 0) << agent.out() << agent.err();
  }

  std::filesystem::path starts_file() const { return dir_ / "python-starts.jsonl"; }
  // The stand-in packages' calls (standin_control.py), one JSON line each.
  std::filesystem::path calls_file() const { return dir_ / "mlx-calls.jsonl"; }
  std::filesystem::path meminfo_file() const { return dir_ / "meminfo"; }

  // Rewritten in place: the agent keeps the file open.
  void write_meminfo(const std::string& text) const {
    std::ofstream file(meminfo_file(), std::ios::binary | std::ios::trunc);
    file << text;
  }

  // The pids of the resident helpers started so far, in order.
  std::vector<pid_t> serve_starts() const {
    std::vector<pid_t> pids;
    if (!std::filesystem::exists(starts_file())) return pids;
    std::istringstream lines(test_support::read_file(starts_file()));
    for (std::string line; std::getline(lines, line);) {
      const json start = json::parse(line);
      if (!start["args"].empty() && start["args"][0] == "serve") pids.push_back(start["pid"].get<pid_t>());
    }
    return pids;
  }

  static models::NodeJob mlx_job(const std::string& prompt) {
    models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), kMlxModelId);
    job.prompt = prompt;
    job.parameters = {.temperature = 0, .max_tokens = 32};
    return job;
  }

  // The one body of a report on the job, after waiting for it.
  json report(const AgentProcess& agent, const models::NodeJob& job, std::string_view operation) const {
    const std::string path = NodeControlPlane::job_report_path(job.request_id, operation);
    EXPECT_TRUE(plane_.wait_for(path, 1, kMlxWait)) << operation << "\n" << agent.out() << agent.err();
    const auto requests = plane_.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << operation;
    return requests.empty() ? json() : json::parse(requests.front().body);
  }

  json run_job(const AgentProcess& agent, const models::NodeJob& job, std::string_view operation) {
    plane_.queue_job(job);
    return report(agent, job, operation);
  }

  // The first heartbeat from now on whose job cap is `cap`; null when none came in time.
  json wait_for_cap(std::uint64_t cap) const {
    const std::string path = NodeControlPlane::node_path("heartbeat");
    const auto deadline = std::chrono::steady_clock::now() + kMlxWait;
    for (std::size_t seen = plane_.requests_to(path).size(); std::chrono::steady_clock::now() < deadline;) {
      if (!plane_.wait_for(path, seen + 1, 2s)) continue;
      const auto beats = plane_.requests_to(path);
      for (; seen < beats.size(); ++seen) {
        const json beat = json::parse(beats[seen].body);
        if (beat["capabilities"]["max_concurrent_jobs"] == cap) return beat;
      }
    }
    return nullptr;
  }

  test_support::TempDir dir_;
  const std::filesystem::path model_dir_ = dir_ / "models" / kMlxModelId;
  // Further "NAME=value" entries of the agent's environment (the stand-in's behaviour).
  std::vector<std::string> extra_environment_;
  mutable NodeControlPlane plane_{1s};
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(MlxJobProcessTest, ResidentHelperAnswersJobsAndIsReplacedAfterAnErrorEvent) {
  auto agent = start({});
  ASSERT_NE(agent, nullptr);

  // The node offers the MLX backend its probe found.
  const json beat = wait_for_cap(1);
  ASSERT_FALSE(beat.is_null()) << agent->out();
  EXPECT_EQ(beat["execution_profile"]["runtime_backend"], "mlx") << beat["execution_profile"].dump();

  // Two jobs on one resident helper, which loads the model once.
  for (const std::string prompt : {"Hello from the resident helper", "and again"}) {
    const json complete = run_job(*agent, mlx_job(prompt), "complete");
    EXPECT_EQ(complete["output"], prompt) << complete.dump();
    // The stand-in tokenizer counts words, through the helper's "count_tokens".
    std::istringstream words(prompt);
    const auto count = std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    EXPECT_EQ(complete["tokens_in"], count) << complete.dump();
    EXPECT_EQ(complete["tokens_out"], count) << complete.dump();
  }
  const std::vector<pid_t> first = serve_starts();
  ASSERT_EQ(first.size(), 1u) << agent->out();

  const json fail = run_job(*agent, mlx_job("!fail"), "fail");
  EXPECT_NE(fail["error"].get<std::string>().find("resident MLX helper failed: scripted generation failure"),
            std::string::npos)
      << fail.dump();
  EXPECT_EQ(fail["local_fault"], true) << fail.dump();

  // The failed helper was dropped; the next job starts a fresh one.
  const json complete = run_job(*agent, mlx_job("after the failure"), "complete");
  EXPECT_EQ(complete["output"], "after the failure") << complete.dump();
  const std::vector<pid_t> after = serve_starts();
  ASSERT_EQ(after.size(), 2u) << agent->out();
  EXPECT_NE(after[1], after[0]);
  EXPECT_TRUE(process_gone(after[0]));
  stop(*agent);
}

// A resident helper holds its model's memory for as long as it lives: a killed agent takes it
// along, also one busy with a request that never ends (which reads no end of its input).
TEST_F(MlxJobProcessTest, AKilledAgentLeavesNoResidentHelperBehind) {
  extra_environment_ = {R"(STANDIN_MLX_PIECES=["!hang"])"};
  auto agent = start({});
  ASSERT_NE(agent, nullptr);
  plane_.queue_job(mlx_job("never answered"));
  const auto deadline = std::chrono::steady_clock::now() + kMlxWait;
  while (test_support::proc_file_text(calls_file()).find("\"call\": \"stream\"") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never began generating\n" << agent->out();
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<pid_t> helpers = serve_starts();
  ASSERT_EQ(helpers.size(), 1u) << agent->out();

  agent->signal(SIGKILL);
  ASSERT_TRUE(agent->wait_for_exit(kMlxWait));
  EXPECT_TRUE(test_support::stopped_running_within(helpers[0], 2s)) << "the resident helper outlived the agent";
}

TEST_F(MlxJobProcessTest, MemoryPressureLowersTheWorkersAndTheJobCapUntilItPasses) {
  if (!can_bind_meminfo()) GTEST_SKIP() << "no unprivileged mount namespace to show the agent a fixture /proc/meminfo";
  auto agent = start({"--mlx-resident-worker-count", "2", "--max-concurrent-jobs", "2"}, true);
  ASSERT_NE(agent, nullptr);
  ASSERT_FALSE(wait_for_cap(2).is_null()) << agent->out();

  // Jobs without a cache key take the workers in turn: two resident helpers.
  for (const std::string prompt : {"first worker", "second worker"}) {
    EXPECT_EQ(run_job(*agent, mlx_job(prompt), "complete")["output"], prompt);
  }
  const std::vector<pid_t> helpers = serve_starts();
  ASSERT_EQ(helpers.size(), 2u) << agent->out();

  write_meminfo(kWarningMeminfo);
  const json pressed = wait_for_cap(1);
  ASSERT_FALSE(pressed.is_null()) << agent->out();
  EXPECT_EQ(pressed["host_telemetry"]["memory_pressure"], "warning") << pressed["host_telemetry"].dump();
  EXPECT_EQ(pressed["requested_max_concurrency"], 1);
  ASSERT_TRUE(agent->wait_for_output("stopped resident MLX helper outside effective worker limit", kMlxWait))
      << agent->out();
  EXPECT_NE(agent->out().find(model_dir_.string() + ":worker=1"), std::string::npos) << agent->out();
  EXPECT_TRUE(agent->out().find("reduced effective resident MLX workers under host pressure") != std::string::npos);
  EXPECT_TRUE(process_gone(helpers[1]));
  EXPECT_FALSE(process_gone(helpers[0]));

  // Under pressure every job goes to the one remaining helper.
  for (const std::string prompt : {"still served", "by the first"}) {
    EXPECT_EQ(run_job(*agent, mlx_job(prompt), "complete")["output"], prompt);
  }
  EXPECT_EQ(serve_starts(), helpers);

  write_meminfo(kNominalMeminfo);
  ASSERT_FALSE(wait_for_cap(2).is_null()) << agent->out();
  EXPECT_TRUE(agent->wait_for_output("restored effective resident MLX worker capacity", kMlxWait)) << agent->out();
  stop(*agent);
}

}  // namespace
}  // namespace zarn::jobs
