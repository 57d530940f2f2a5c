// OpenClaw jobs served by the real zarn-agent on the stand-in podman, systemd-run and findmnt:
// with a stand-in llama-server that scripts each generation (tool calls in every turn, a tool
// command that runs until the job is cancelled), and with the real llama.cpp tools and the tiny
// test model, whose gibberish goes through the tool-call rules (skipped where those tools were
// not configured).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/wire/codec.hpp"
#include "src/openclaw/session.hpp"
#include "src/openclaw/workspace_tools.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/openclaw_agent.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::openclaw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::AgentProcess;
using test_support::NodeControlPlane;

// Debug builds on a loaded machine: waits are generous, never asserted on.
constexpr auto kOpenClawJobWait = 240s;
constexpr const char* kOpenClawModelId = "openclaw-test-q4_0";

models::NodeJob openclaw_job(const Uuid& runtime_id, const std::string& user_text, std::uint32_t max_tokens,
                             const std::string& network_profile = "package_web") {
  models::NodeJob job = NodeControlPlane::job(Uuid::random_v4(), kOpenClawModelId);
  job.prompt = "";
  job.parameters = {.temperature = 0, .max_tokens = max_tokens};
  const json execution = {{"kind", "open_claw"},
                          {"openclaw_session_id", "ocs_test"},
                          {"runtime_id", runtime_id.to_string()},
                          {"user_id_hash", "hash-of-user-1"},
                          {"network_profile", network_profile},
                          {"chat", {{"messages", {{{"role", "user"}, {"content", user_text}}}}}}};
  job.execution = wire::from_json<models::InferenceExecutionRequest>(execution.dump());
  return job;
}

// A scripted reply that calls one workspace tool.
std::string tool_call_reply(const std::string& tool, const json& arguments) {
  return json{{"content", nullptr}, {"tool_calls", {{{"name", tool}, {"arguments", arguments}}}}}.dump();
}

// The arguments of each `podman exec` the stand-in saw, in order, from the container's program
// on: "/bin/sh", "-c", the wrapper script, its name, then its own arguments (a tool command's
// group file and the command; a stop's group file).
std::vector<std::vector<std::string>> exec_commands(const test_support::FakeOpenClawHost& host,
                                                    const std::string& container) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& argv : host.calls_of("podman")) {
    if (argv.empty() || argv[0] != "exec") continue;
    const auto at = std::find(argv.begin(), argv.end(), container);
    EXPECT_TRUE(at != argv.end() && argv.end() - at >= 5);
    if (at == argv.end() || argv.end() - at < 5) continue;
    // "-i" only for a call whose content goes on standard input.
    std::vector<std::string> options(argv.begin(), at);
    std::erase(options, "-i");
    EXPECT_EQ(options, (std::vector<std::string>{"exec", "--workdir", "/workspace"}));
    commands.emplace_back(at + 1, argv.end());
  }
  return commands;
}

// Gone, or a zombie nobody has reaped yet.
bool process_gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  if (!std::getline(stat, fields)) return true;
  const auto state = fields.find(") ");
  return state != std::string::npos && state + 2 < fields.size() && fields[state + 2] == 'Z';
}

// Polls `done` until it holds, for at most a generous while.
template <class Predicate>
bool holds_within_job_wait(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + kOpenClawJobWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class AgentOpenClawJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::openclaw_agent_can_run()) GTEST_SKIP() << "no cgroups v2 and no mount namespace";
    host_.set_mount("/dev/mapper/luks-root ext4\n");
  }

  std::filesystem::path workspace(const Uuid& runtime_id) const {
    return host_.runtime_root() / "workspaces" / runtime_id.to_string();
  }

  // The one body of a report on the job, after waiting for it.
  json report(const AgentProcess& agent, const models::NodeJob& job, std::string_view operation) const {
    const std::string path = NodeControlPlane::job_report_path(job.request_id, operation);
    EXPECT_TRUE(plane_.wait_for(path, 1, kOpenClawJobWait)) << operation << "\n" << agent.out() << agent.err();
    const auto requests = plane_.requests_to(path);
    EXPECT_EQ(requests.size(), 1u) << operation;
    return requests.empty() ? json() : json::parse(requests.front().body);
  }

  // The body of the job's one `complete` or `fail` report.
  json ended(const AgentProcess& agent, const models::NodeJob& job) const {
    const std::string complete = NodeControlPlane::job_report_path(job.request_id, "complete");
    const std::string fail = NodeControlPlane::job_report_path(job.request_id, "fail");
    const auto reported = [&] { return !plane_.requests_to(complete).empty() || !plane_.requests_to(fail).empty(); };
    EXPECT_TRUE(holds_within_job_wait(reported)) << agent.out() << agent.err();
    auto requests = plane_.requests_to(complete);
    const auto failed = plane_.requests_to(fail);
    requests.insert(requests.end(), failed.begin(), failed.end());
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? json() : json::parse(requests.front().body);
  }

  // The runtime inventory of a heartbeat sent after the ones seen so far.
  json next_inventory(const AgentProcess& agent) const {
    const std::string path = NodeControlPlane::node_path("heartbeat");
    const std::size_t seen = plane_.requests_to(path).size();
    EXPECT_TRUE(plane_.wait_for(path, seen + 1, kOpenClawJobWait)) << agent.out();
    return json::parse(plane_.requests_to(path).back().body)["openclaw_runtime_inventory"];
  }

  void stop(AgentProcess& agent) const {
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << agent.out() << agent.err();
  }

  test_support::TempDir dir_;
  test_support::FakeOpenClawHost host_;
  mutable NodeControlPlane plane_;
};

// A stand-in llama-server answering with scripted replies, the model source a file it never reads.
class ScriptedOpenClawJobsTest : public AgentOpenClawJobsTest {
 protected:
  std::unique_ptr<AgentProcess> start(const std::vector<std::string>& replies,
                                      const std::vector<std::string>& environment = {}) {
    std::string lines;
    for (const std::string& reply : replies) lines += json(reply).dump() + "\n";
    test_support::write_file(server_.dir() / "replies", lines);
    const auto model = dir_ / "models" / "openclaw-test-Q4_0.gguf";
    test_support::write_file(model, "GGUF");
    auto agent = test_support::start_openclaw_agent(
        host_, plane_, dir_.path(),
        {"--llama-server-path", server_.program(), "--llama-cli-path", "/bin/true", "--llama-tokenize-path",
         "/bin/true", "--llama-server-parallel", "1", "--model-sources", model.string()},
        environment);
    if (agent->wait_for_output("agent ready for inference jobs", 60s)) return agent;
    ADD_FAILURE() << agent->out() << agent->err();
    return nullptr;
  }

  // The prompts of the generations (streamed), or of the prefills (not streamed; the start-up
  // warm-up's blank prompt left out), in order.
  std::vector<std::string> prompts(bool streamed) const {
    std::vector<std::string> prompts;
    std::istringstream lines(server_.recorded("requests"));
    for (std::string line; std::getline(lines, line);) {
      const json body = json::parse(line);
      if (body.value("stream", false) == streamed && body["prompt"] != " ") prompts.push_back(body["prompt"]);
    }
    return prompts;
  }
  std::vector<std::string> streamed_prompts() const { return prompts(true); }

  test_support::LlamaStandIn server_{"llama-server", "replies"};
};

TEST_F(ScriptedOpenClawJobsTest, FourTurnsOfToolCallsRunInTheContainerUntilTheRoundLimit) {
  const std::string note = "notes/it's here.txt";
  const json read_arguments = {{"path", "/workspace/" + note}};
  const json shell_arguments = {{"command", "wc -l < \"notes/it's here.txt\"; exit 3"}};
  auto agent = start({tool_call_reply("write_file", {{"path", note}, {"content", "first line\nsecond line\n"}}),
                      tool_call_reply("read_file", read_arguments),
                      tool_call_reply("apply_patch", {{"patch", "--- notes/it's here.txt\t\n+++ notes/it's here.txt\t\n"
                                                                "@@ -1,2 +1,2 @@\n first line\n-second line\n"
                                                                "+patched line\n"}}),
                      tool_call_reply("shell_command", shell_arguments)});
  ASSERT_NE(agent, nullptr);
  const Uuid runtime_id = Uuid::random_v4();
  const std::string container = "openclaw-" + runtime_id.to_string();
  const models::NodeJob job = openclaw_job(runtime_id, "Keep a note in the workspace.", 256);
  plane_.queue_job(job);

  const json complete = report(*agent, job, "complete");
  EXPECT_EQ(complete["output"], kOpenClawToolRoundLimitText) << complete.dump();
  EXPECT_EQ(complete["finish_reason"], "length");
  const json& result = complete["execution_result"];
  EXPECT_EQ(result["kind"], "open_claw");
  EXPECT_EQ(result["content"], kOpenClawToolRoundLimitText);
  EXPECT_EQ(result["runtime_id"], runtime_id.to_string());
  EXPECT_EQ(result["status"], "ready");
  EXPECT_EQ(result["workspace_path"], "/workspace");
  // Every turn's call ran, the fourth one's too; a failing command goes back to the model as an error.
  std::vector<std::pair<std::string, std::string>> ran;
  for (const json& output : result["tool_outputs"]) ran.emplace_back(output["name"], output["status"]);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, std::string>>{
                     {"write_file", "complete"}, {"read_file", "complete"}, {"apply_patch", "complete"},
                     {"shell_command", "error"}}))
      << result.dump();
  ASSERT_EQ(result["tool_outputs"].size(), 4u);
  EXPECT_EQ(result["tool_outputs"][1]["output"], "status: success\nstdout:\nfirst line\nsecond line\n\nstderr:\n");
  EXPECT_EQ(result["tool_outputs"][3]["output"], "status: failure\nstdout:\n2\n\nstderr:\n");
  EXPECT_EQ(test_support::read_file(workspace(runtime_id) / note), "first line\npatched line\n");

  // The container was created for this runtime, through the systemd scope, and each call ran in it.
  const auto labels = host_.container_labels(container);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->at("com.zarn.openclaw.runtime_id"), runtime_id.to_string());
  EXPECT_EQ(labels->at("com.zarn.openclaw.user_id_hash"), "hash-of-user-1");
  EXPECT_EQ(labels->at("com.zarn.openclaw.image_digest"), test_support::openclaw_agent_image());
  const auto scoped = host_.calls_of("systemd-run");
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_NE(std::find(scoped[0].begin(), scoped[0].end(), "run"), scoped[0].end());
  const auto commands = exec_commands(host_, container);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[1].back(), openclaw_tool_shell_command("read_file", read_arguments).command);
  EXPECT_EQ(commands[3].back(), openclaw_tool_shell_command("shell_command", shell_arguments).command);

  // Each turn's prompt carried the results before it: the last one saw what read_file returned.
  const auto prompts = streamed_prompts();
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_EQ(prompts[0].find("second line"), std::string::npos);
  EXPECT_NE(prompts[3].find("first line\nsecond line"), std::string::npos);

  const json inventory = next_inventory(*agent);
  ASSERT_EQ(inventory.size(), 1u) << inventory;
  EXPECT_EQ(inventory[0]["runtime_id"], runtime_id.to_string());
  EXPECT_EQ(inventory[0]["user_id_hash"], "hash-of-user-1");
  EXPECT_EQ(inventory[0]["status"], "ready");
  EXPECT_EQ(inventory[0]["image_digest"], test_support::openclaw_agent_image());
  EXPECT_EQ(inventory[0]["network_profile"], "package_web");
  EXPECT_TRUE(inventory[0].contains("created_at") && inventory[0].contains("last_used_at")) << inventory;
  EXPECT_FALSE(inventory[0].contains("last_error")) << inventory;
  stop(*agent);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The prompt prepared for the job (and prefilled) is the one the session's first turn sends,
// with the workspace message and each hint once.
TEST_F(ScriptedOpenClawJobsTest, FirstTurnSendsThePreparedPromptWithEachHintOnce) {
  // The model follows the hint; the version it asks for ends the session before any command runs.
  // The prefill's budget covers the server's start.
  auto agent = start({tool_call_reply("upgrade_openclaw", {{"version", "1;rm"}})}, {"ZARN_PREFILL_WARMUP_BUDGET_MS=60000"});
  ASSERT_NE(agent, nullptr);
  models::NodeJob job = openclaw_job(Uuid::random_v4(), "what version are you? please update OpenClaw", 256);
  job.prefill_warm = true;
  job.prefix_cache_key = "openclaw-session";
  plane_.queue_job(job);
  const json end = ended(*agent, job);
  EXPECT_EQ(end.value("error", ""), "upgrade_openclaw.version contains unsupported characters") << end;

  const std::vector<std::string> prefilled = prompts(false);
  const std::vector<std::string> generated = prompts(true);
  ASSERT_EQ(prefilled.size(), 1u) << server_.recorded("requests");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0], prefilled[0]);
  for (const std::string_view part : {std::string_view("persistent Linux workspace"),
                                      std::string_view("The user is asking for OpenClaw runtime identity or proof."),
                                      std::string_view("The user is asking to upgrade OpenClaw.")}) {
    EXPECT_EQ(occurrences(generated[0], part), 1u) << part << "\n" << generated[0];
  }
  stop(*agent);
}

TEST_F(ScriptedOpenClawJobsTest, ACancellationKillsTheRunningToolCommandInTheContainer) {
  auto agent = start({tool_call_reply("shell_command", {{"command", "echo $$ > sleeper.pid; exec sleep 300"}})});
  ASSERT_NE(agent, nullptr);
  const Uuid runtime_id = Uuid::random_v4();
  const models::NodeJob job = openclaw_job(runtime_id, "Wait here.", 256);
  plane_.queue_job(job);

  const auto pid_file = workspace(runtime_id) / "sleeper.pid";
  const auto started = [&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; };
  ASSERT_TRUE(holds_within_job_wait(started)) << agent->out() << agent->err();
  // In a container with a PID namespace of its own the written id is the container's, not the
  // host's: the sleeper is then found among the container's processes.
  const std::string container = "openclaw-" + runtime_id.to_string();
  const pid_t written = std::stoi(test_support::read_file(pid_file));
  const auto sleeper_gone = [&] {
    if (const auto processes = host_.container_processes(container)) {
      return std::none_of(processes->begin(), processes->end(), [](const test_support::FakeContainerProcess& process) {
        return process.command_line == "sleep 300" && process.state != 'Z';
      });
    }
    return process_gone_or_zombie(written);
  };
  ASSERT_FALSE(sleeper_gone());
  const json running = next_inventory(*agent);
  ASSERT_EQ(running.size(), 1u) << running;
  EXPECT_EQ(running[0]["status"], "running");

  plane_.cancel_in_heartbeats({job.request_id});
  EXPECT_EQ(report(*agent, job, "cancel"), (json{{"claim_id", job.claim_id.to_string()}}));
  // The command's group was killed inside the container, not only the local podman client.
  EXPECT_TRUE(holds_within_job_wait(sleeper_gone)) << agent->out();
  const auto commands = exec_commands(host_, container);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_NE(commands[1][2].find("kill -s KILL"), std::string::npos) << commands[1][2];
  // The kill went to the group the command recorded.
  EXPECT_EQ(commands[1].back(), commands[0][commands[0].size() - 2]);

  // Later answers still listing the job draw no second report; the runtime is ready again.
  next_inventory(*agent);
  const json inventory = next_inventory(*agent);
  EXPECT_EQ(plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, "cancel")).size(), 1u);
  for (const char* operation : {"complete", "fail"}) {
    EXPECT_TRUE(plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, operation)).empty()) << operation;
  }
  ASSERT_EQ(inventory.size(), 1u) << inventory;
  EXPECT_EQ(inventory[0]["status"], "ready");
  stop(*agent);
}

TEST_F(ScriptedOpenClawJobsTest, ProvisioningFailuresReachTheControlPlaneWithTheirTexts) {
  auto agent = start({json{{"content", "Nothing to do."}}.dump()});
  ASSERT_NE(agent, nullptr);
  const Uuid refused = Uuid::random_v4();
  const Uuid broken = Uuid::random_v4();
  const Uuid served = Uuid::random_v4();
  const std::string broken_run = "systemd-run --user --scope podman run -d --name openclaw-" + broken.to_string();
  struct Case {
    Uuid runtime_id;
    std::string network_profile;
    bool image_missing;
    std::string error_start;  // the whole text when error_end is empty
    std::string error_end;
  };
  // The host tracks at most two runtimes: the broken one counts, the refused one does not.
  const std::vector<Case> cases = {
      {refused, "deny_by_default", false,
       "OpenClaw runtime network profile mismatch: requested DenyByDefault, host offers PackageWeb", ""},
      {broken, "package_web", true, broken_run, " failed: Error: image not known"},
      {served, "package_web", false, "", ""},
      {Uuid::random_v4(), "package_web", false, "OpenClaw runtime capacity exhausted: 2 runtime(s) are already tracked",
       ""},
  };
  for (const Case& c : cases) {
    if (c.image_missing) {
      host_.fail("run", "Error: image not known\n");
    } else {
      host_.succeed("run");
    }
    const models::NodeJob job = openclaw_job(c.runtime_id, "Wait here.", 256, c.network_profile);
    plane_.queue_job(job);
    const json end = ended(*agent, job);
    if (c.error_start.empty()) {
      EXPECT_EQ(end.value("output", ""), "Nothing to do.") << end;
      continue;
    }
    const std::string error = end.value("error", "");
    if (c.error_end.empty()) {
      EXPECT_EQ(error, c.error_start);
    } else {
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
      EXPECT_TRUE(error.ends_with(c.error_end)) << error;
    }
  }

  // The runtime whose container failed is listed as failed, with the job's text.
  const json inventory = next_inventory(*agent);
  std::map<std::string, json> by_id;
  for (const json& report : inventory) by_id[report["runtime_id"]] = report;
  ASSERT_EQ(by_id.size(), 2u) << inventory;
  EXPECT_EQ(by_id[served.to_string()]["status"], "ready");
  EXPECT_EQ(by_id[broken.to_string()]["status"], "failed");
  EXPECT_EQ(by_id[broken.to_string()].value("last_error", "").rfind(broken_run, 0), 0u) << inventory;
  stop(*agent);
}

// A folder the host reads stops answering once the agent is ready (the slow-disk shim, as on a
// hung mount): the workspaces under the runtime root, or the programs podman and systemd-run,
// whose starts hang. A session on its way to its container then ends with one outcome at the
// stop, heartbeats going on meanwhile with the runtime inventory, and the agent exits within its
// grace periods.
TEST_F(ScriptedOpenClawJobsTest, AHungWorkspaceOrPodmanHoldsNeitherHeartbeatsNorTheStop) {
  struct Case {
    const char* name;
    std::filesystem::path folder;
    bool starts_only;
  };
  const std::vector<Case> cases = {{"workspaces", host_.runtime_root() / "workspaces", false},
                                   {"podman", host_.bin_dir(), true}};
  const std::string heartbeat = NodeControlPlane::node_path("heartbeat");
  for (const Case& c : cases) {
    const auto hang_switch = dir_ / (std::string(c.name) + "-hangs");
    std::vector<std::string> environment = {"LD_PRELOAD=" + std::string(ZARN_SLOW_DISK_SHIM),
                                            "ASAN_OPTIONS=verify_asan_link_order=0",
                                            "ZARN_TEST_SLOW_FOLDER=" + c.folder.string(),
                                            "ZARN_TEST_SLOW_FOLDER_SWITCH=" + hang_switch.string(),
                                            "ZARN_TEST_SLOW_FOLDER_SECS=120"};
    if (c.starts_only) environment.emplace_back("ZARN_TEST_SLOW_FOLDER_CALLS=exec");
    auto agent = start({json{{"content", "Nothing to do."}}.dump()}, environment);
    ASSERT_NE(agent, nullptr) << c.name;
    test_support::write_file(hang_switch, "");
    const models::NodeJob job = openclaw_job(Uuid::random_v4(), "Wait here.", 256);
    plane_.queue_job(job);
    ASSERT_TRUE(plane_.wait_for(NodeControlPlane::job_report_path(job.request_id, "prepare"), 1, kOpenClawJobWait))
        << c.name << agent->out();
    const std::size_t beats = plane_.requests_to(heartbeat).size();
    EXPECT_TRUE(plane_.wait_for(heartbeat, beats + 2, 4s)) << c.name << agent->out();

    const auto stopped_at = std::chrono::steady_clock::now();
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_for_exit(60s), 0) << c.name << agent->out() << agent->err();
    // Two grace periods of 1 s, and room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 6s) << c.name << agent->out();
    std::size_t outcomes = 0;
    for (const char* report : {"complete", "fail", "cancel"}) {
      outcomes += plane_.requests_to(NodeControlPlane::job_report_path(job.request_id, report)).size();
    }
    EXPECT_EQ(outcomes, 1u) << c.name << agent->out();
    std::filesystem::remove(hang_switch);
  }
}

// The real llama.cpp tools and the tiny test model as a local model source, the resident server on.
class TinyModelOpenClawJobsTest : public AgentOpenClawJobsTest {
 protected:
  void SetUp() override {
    AgentOpenClawJobsTest::SetUp();
    if (IsSkipped()) return;
    const auto tools = rust_audit::testing::llama_test_tools();
    if (!tools || ::access((tools->bin / "llama-tokenize").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the llama.cpp tools and the tiny test model are not configured";
    }
    tools_ = *tools;
  }

  std::unique_ptr<AgentProcess> start() {
    // The model id comes from the file name, the file is the tiny test model.
    const auto model = dir_ / "models" / "openclaw-test-Q4_0.gguf";
    std::filesystem::create_directories(model.parent_path());
    std::filesystem::create_symlink(tools_.model, model);
    auto agent = test_support::start_openclaw_agent(
        host_, plane_, dir_.path(),
        {"--llama-server-path", (tools_.bin / "llama-server").string(), "--llama-cli-path",
         (tools_.bin / "llama-cli").string(), "--llama-tokenize-path", (tools_.bin / "llama-tokenize").string(),
         "--llama-server-parallel", "1", "--threads", "2", "--context-size", "4096", "--model-sources",
         model.string()});
    if (agent->wait_for_output("agent ready for inference jobs", 120s)) return agent;
    ADD_FAILURE() << agent->out() << agent->err();
    return nullptr;
  }

  rust_audit::testing::LlamaTools tools_;
};

TEST_F(TinyModelOpenClawJobsTest, GibberishEndsEachSessionByTheToolCallRules) {
  auto agent = start();
  ASSERT_NE(agent, nullptr);
  const Uuid runtime_id = Uuid::random_v4();
  const std::string container = "openclaw-" + runtime_id.to_string();
  constexpr std::uint32_t kMaxTokens = 12;

  // Under automatic tool choice the gibberish is a final answer unless it looks like tool syntax.
  const models::NodeJob plain = openclaw_job(runtime_id, "Say hello.", kMaxTokens);
  plane_.queue_job(plain);
  const json plain_end = ended(*agent, plain);
  if (plain_end.contains("execution_result")) {
    const json& result = plain_end["execution_result"];
    EXPECT_FALSE(plain_end["output"].get<std::string>().empty());
    EXPECT_EQ(result["content"], plain_end["output"]);
    EXPECT_EQ(result["runtime_id"], runtime_id.to_string());
    EXPECT_EQ(result["status"], "ready");
    EXPECT_EQ(result["workspace_path"], "/workspace");
    EXPECT_EQ(result.value("tool_outputs", json::array()).size(), exec_commands(host_, container).size());
    // One turn: its count reaching max_tokens makes the answer a cut one.
    if (plain_end["tokens_out"].get<std::uint32_t>() >= kMaxTokens) {
      EXPECT_EQ(plain_end["finish_reason"], "length");
    }
  } else {
    EXPECT_EQ(plain_end["local_fault"], false) << plain_end;
    EXPECT_EQ(plain_end["error"].get<std::string>().rfind("tool-enabled chat output", 0), 0u) << plain_end;
  }

  // A question about the runtime names runtime_info for the first turn; prose is no call, and an
  // OpenClaw session does not repair.
  const models::NodeJob probe = openclaw_job(runtime_id, "Are you running in a real container?", kMaxTokens);
  plane_.queue_job(probe);
  const json probe_end = ended(*agent, probe);
  EXPECT_EQ(probe_end.value("failure_class", ""), "parse_error") << probe_end;
  EXPECT_EQ(probe_end.value("error", "").rfind("tool-enabled chat output must be valid JSON: ", 0), 0u) << probe_end;
  EXPECT_TRUE(exec_commands(host_, container).empty());

  // The first session created the runtime's container, the second found it and started it.
  std::vector<std::string> launches;
  for (const auto& argv : host_.calls_of("systemd-run")) {
    const auto podman = std::find(argv.begin(), argv.end(), "podman");
    ASSERT_TRUE(podman != argv.end() && podman + 1 != argv.end()) << argv.size();
    launches.push_back(*(podman + 1));
  }
  EXPECT_EQ(launches, (std::vector<std::string>{"run", "start"}));
  stop(*agent);
}

}  // namespace
}  // namespace zarn::openclaw
