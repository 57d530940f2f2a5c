// What the agent adds to a generation: the same prompt job run through the whole agent (claimed
// from the loopback control plane, the resident llama-server on, `prompt_tokens_in` given so the
// prompt is not counted) and sent straight to that very llama-server as one streamed
// "/completion" request with the body the agent sends, side by side in one run, for 16 and 256
// output tokens. The direct request finds the server among the agent's children and reads its
// port and key file from the server's command line, so both sides share the warm server, its
// slots and its prompt cache; each side runs a prompt of its own of the same shape, and which
// goes first alternates from one round to the next.
//
//   cmake --preset release -DZARN_LLAMA_BIN_DIR=<llama bin dir> -DZARN_TEST_MODEL=<model.gguf>
//   cmake --build build/release -j3 --target zarn_bench zarn-agent
//   build/release/bench/zarn_bench --benchmark_filter=AgentOverDirect
//
// ZARN_BENCH_LLAMA_BIN_DIR, when set, takes the llama.cpp tools from another directory (say, an
// optimised build beside the configured one). Time is the agent's, from the claim answer to the
// `complete` report; the counters are medians over the rounds, in ms unless named otherwise:
//   direct_ms         the streamed request, from sending it to the event that ends the stream
//   ratio             agent time over direct time (target: at most 1.10 at 256 tokens)
//   prepare_ms        claim answer to the `prepare` report (preparation, the report itself)
//   generation_ms     the agent's own measure of its streamed request (`duration_ms`)
//   stream_extra_ms   generation_ms - direct_ms: the agent's reading of the stream, progress
//   token_count_ms    the resident server's "/tokenize" on the output, as the agent counts
//                     `tokens_out`, timed here
//   tokenize_tool_ms  llama-tokenize on the output, the count's road without a resident server
//   other_ms          the rest: the prepare answer, the server lookup, the `complete` report
//   agent_cpu_ms      CPU time the agent process itself used for the job (not its children)
//   progress_reports  `progress` reports per job; tokens: what the server generated directly;
//   tokens_out        the agent's count; at_limit: agent jobs that ended at max_tokens
//   load1             the one-minute load average when the rounds ended

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/models/job_claim.hpp"
#include "src/backends/llama/llama_completion.hpp"
#include "bench/bench_host.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zarn::bench::llama_bin_dir;
using zarn::bench::load_average_1m;
using nlohmann::json;
using zarn::test_support::AgentProcess;
using zarn::test_support::NodeControlPlane;
using Clock = std::chrono::steady_clock;

constexpr auto kOverheadStartWait = 120s;
constexpr auto kOverheadJobWait = 600s;
constexpr int kOverheadRounds = 8;
// What the control plane counted for the prompt; the agent takes it as given.
constexpr std::uint32_t kGivenPromptTokens = 8;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// CPU time (user + system) the process itself has used, in ms.
double own_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // After the command: utime is field 14, stime 15.
  return 1000.0 * (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<std::string> proc_command_line(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
  return args;
}

std::optional<std::string> argument_after(const std::vector<std::string>& args, std::string_view flag) {
  const auto found = std::find(args.begin(), args.end(), flag);
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return *(found + 1);
}

// The resident llama-server the agent started: its port and the key it was given.
struct ResidentServer {
  int port = 0;
  std::string api_key;
};

std::optional<ResidentServer> find_resident_server(pid_t agent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream after(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    after >> state >> parent;
    if (parent != agent || text.substr(open + 1, close - open - 1) != "llama-server") continue;
    const std::vector<std::string> args = proc_command_line(std::stoi(name));
    const auto port = argument_after(args, "--port");
    const auto key_file = argument_after(args, "--api-key-file");
    if (!port || !key_file) continue;
    std::string key = zarn::test_support::read_file(*key_file);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return ResidentServer{std::stoi(*port), key};
  }
  return std::nullopt;
}

// The body the agent sends for a plain prompt job without a cache key (greedy, no stop
// sequences, the prompt cache on).
std::string completion_body(const std::string& prompt, std::uint32_t max_tokens) {
  return json{{"prompt", prompt}, {"n_predict", max_tokens}, {"temperature", 0.0}, {"stop", json::array()},
              {"stream", true},   {"cache_prompt", true}}
      .dump();
}

struct DirectRun {
  double ms = 0;
  std::string output;
  std::uint64_t tokens = 0;
  std::string error;
};

DirectRun direct_completion(httplib::Client& client, const ResidentServer& server, const std::string& body) {
  DirectRun run;
  std::string frames;
  std::optional<Clock::time_point> ended;
  httplib::Request request;
  request.method = "POST";
  request.path = "/completion";
  request.set_header("Authorization", "Bearer " + server.api_key);
  request.set_header("Content-Type", "application/json");
  request.body = body;
  request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    frames.append(data, size);
    for (const std::string& payload : zarn::backends::drain_sse_data_events(frames)) {
      const json chunk = json::parse(payload, nullptr, false);
      if (!chunk.is_object()) continue;
      if (const auto content = chunk.find("content"); content != chunk.end() && content->is_string()) {
        run.output += content->get<std::string>();
      }
      if (chunk.value("stop", false) && !ended) {
        ended = Clock::now();
        run.tokens = chunk.value("tokens_predicted", std::uint64_t{0});
      }
    }
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  const auto start = Clock::now();
  if (!client.send(request, response, error) || response.status != 200 || !ended) {
    run.error = "direct completion failed: " + httplib::to_string(error) + " status " + std::to_string(response.status);
    return run;
  }
  run.ms = ms_between(start, *ended);
  return run;
}

// One agent with its control plane, kept for every benchmark of this file so that the resident
// server stays warm; stopped by SIGTERM when the program ends.
class OverheadRig {
 public:
  static OverheadRig* get() {
    static std::unique_ptr<OverheadRig> rig = start();
    return rig && rig->agent_ ? rig.get() : nullptr;
  }

  ~OverheadRig() {
    if (!agent_) return;
    agent_->signal(SIGTERM);
    agent_->wait_for_exit(60s);
  }

  const std::filesystem::path& bin() const { return bin_; }
  const std::filesystem::path& model() const { return model_; }
  NodeControlPlane& plane() { return plane_; }
  AgentProcess& agent() { return *agent_; }

 private:
  static std::unique_ptr<OverheadRig> start() {
    const std::filesystem::path bin = llama_bin_dir();
    const std::filesystem::path model = ZARN_TEST_MODEL;
    if (bin.empty() || model.empty() || !std::filesystem::is_regular_file(model) ||
        ::access((bin / "llama-server").c_str(), X_OK) != 0) {
      return nullptr;
    }
    auto rig = std::unique_ptr<OverheadRig>(new OverheadRig(bin, model));
    rig->launch();
    return rig;
  }

  OverheadRig(std::filesystem::path bin, std::filesystem::path model) : bin_(std::move(bin)), model_(std::move(model)) {}

  void launch() {
    // The model id comes from the file name.
    const auto linked = dir_ / "models" / "tiny-test-Q4_0.gguf";
    std::filesystem::create_directories(linked.parent_path());
    std::filesystem::create_symlink(model_, linked);
    const std::vector<std::string> args = {
        "run",
        "--api-base-url", plane_.base_url(),
        "--session-file", (dir_ / "session.json").string(),
        "--status-file", (dir_ / "state" / "status.json").string(),
        "--llama-server-path", (bin_ / "llama-server").string(),
        "--llama-cli-path", (bin_ / "llama-cli").string(),
        "--llama-tokenize-path", (bin_ / "llama-tokenize").string(),
        "--threads", "2",
        "--context-size", "2048",
        "--model-sources", linked.string(),
    };
    const std::vector<std::string> environment = {
        "HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1", "NO_PROXY=127.0.0.1",
        "ZARN_RUST_AUDIT_ENABLED=false", "ZARN_AGENT_GPU_TELEMETRY_ENABLED=false",
        "ZARN_NODE_ENROLLMENT_TOKEN=overhead-bench-token"};
    agent_ = std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
    if (!agent_->wait_for_output("agent ready for inference jobs", kOverheadStartWait)) agent_.reset();
  }

  std::filesystem::path bin_;
  std::filesystem::path model_;
  zarn::test_support::TempDir dir_;
  NodeControlPlane plane_;
  std::unique_ptr<AgentProcess> agent_;  // last: stopped before the plane goes
};

// One job through the agent, from the claim answer to the `complete` report.
struct AgentRun {
  double ms = 0;
  double prepare_ms = 0;
  double generation_ms = 0;
  double cpu_ms = 0;
  std::size_t progress_reports = 0;
  std::string output;
  std::string finish_reason;
  std::uint64_t tokens_out = 0;
  std::string error;
};

AgentRun agent_completion(OverheadRig& rig, const std::string& prompt, std::uint32_t max_tokens) {
  AgentRun run;
  zarn::models::NodeJob job = NodeControlPlane::job(zarn::Uuid::random_v4(), "tiny-test-q4_0");
  job.prompt = prompt;
  job.prompt_tokens_in = kGivenPromptTokens;
  job.parameters = {.temperature = 0, .max_tokens = max_tokens};
  NodeControlPlane& plane = rig.plane();
  const double cpu_before = own_cpu_ms(rig.agent().pid());
  plane.queue_job(job);
  const std::string complete_path = NodeControlPlane::job_report_path(job.request_id, "complete");
  if (!plane.wait_for(complete_path, 1, kOverheadJobWait)) {
    run.error = "no complete report: " + rig.agent().out();
    return run;
  }
  run.cpu_ms = own_cpu_ms(rig.agent().pid()) - cpu_before;
  const auto claimed = plane.handed_out_at(job.request_id);
  const auto prepare = plane.requests_to(NodeControlPlane::job_report_path(job.request_id, "prepare"));
  const auto complete = plane.requests_to(complete_path);
  if (!claimed || prepare.empty()) {
    run.error = "the job was not claimed and prepared";
    return run;
  }
  const json body = json::parse(complete.front().body);
  run.ms = ms_between(*claimed, complete.front().received_at);
  run.prepare_ms = ms_between(*claimed, prepare.front().received_at);
  run.generation_ms = body.value("duration_ms", 0.0);
  run.progress_reports = plane.requests_to(NodeControlPlane::job_report_path(job.request_id, "progress")).size();
  run.output = body.value("output", "");
  run.finish_reason = body.value("finish_reason", "");
  run.tokens_out = body.value("tokens_out", std::uint64_t{0});
  return run;
}

// How long the agent's count of `tokens_out` takes: the resident server's "/tokenize" with the
// body the agent sends.
double token_count_ms(httplib::Client& client, const ResidentServer& server, const std::string& output) {
  const std::string body =
      json{{"content", output}, {"add_special", false}, {"parse_special", true}, {"with_pieces", false}}.dump();
  const httplib::Headers headers = {{"Authorization", "Bearer " + server.api_key}};
  const auto start = Clock::now();
  const auto answer = client.Post("/tokenize", headers, body, "application/json");
  return answer && answer->status == 200 ? ms_between(start, Clock::now()) : -1;
}

// The same count by llama-tokenize, as the agent makes it without a resident server.
double tokenize_tool_ms(const OverheadRig& rig, const std::string& output) {
  const auto start = Clock::now();
  const auto result = zarn::test_support::run_program(
      {(rig.bin() / "llama-tokenize").string(), "--model", rig.model().string(), "--stdin", "--no-escape",
       "--show-count", "--ids", "--log-disable"},
      {.stdin_text = output});
  return result.exit_code == 0 ? ms_between(start, Clock::now()) : -1;
}

// Arg: output tokens (n_predict / max_tokens).
void BM_AgentOverDirectCompletion(benchmark::State& state) {
  OverheadRig* rig = OverheadRig::get();
  if (rig == nullptr) {
    state.SkipWithError("the llama.cpp tools and the test model are not configured, or the agent did not start");
    return;
  }
  const auto max_tokens = static_cast<std::uint32_t>(state.range(0));
  // Starts the resident server (the first job of the model) and warms both roads.
  const AgentRun warm = agent_completion(*rig, "Warm up.", max_tokens);
  const auto server = find_resident_server(rig->agent().pid());
  if (!warm.error.empty() || !server) {
    state.SkipWithError(warm.error.empty() ? "the agent's llama-server was not found" : warm.error.c_str());
    return;
  }
  httplib::Client client("127.0.0.1", server->port);
  client.set_tcp_nodelay(true);
  client.set_keep_alive(true);
  client.set_read_timeout(600, 0);
  (void)direct_completion(client, *server, completion_body("Warm up.", max_tokens));

  std::vector<double> agent_ms, direct_ms, ratios, prepare_ms, generation_ms, stream_extra_ms, count_ms, tool_ms,
      other_ms, reports, tokens, tokens_out, cpu_ms;
  int round = 0;
  std::size_t at_limit = 0;
  for (auto _ : state) {
    // Each side gets a prompt neither has run before, of the same shape and token count, so that
    // both evaluate a fresh suffix after the same cached prefix, and the agent's token-count
    // cache never answers for an output (the tiny model's text follows the last token).
    const std::string agent_prompt = "Write about item " + std::to_string(1000 + round);
    const std::string direct_prompt = "Write about item " + std::to_string(2000 + round);
    const std::string body = completion_body(direct_prompt, max_tokens);
    AgentRun through;
    DirectRun direct;
    if (round % 2 == 0) {
      through = agent_completion(*rig, agent_prompt, max_tokens);
      direct = direct_completion(client, *server, body);
    } else {
      direct = direct_completion(client, *server, body);
      through = agent_completion(*rig, agent_prompt, max_tokens);
    }
    ++round;
    if (!through.error.empty() || !direct.error.empty()) {
      state.SkipWithError((through.error + direct.error).c_str());
      break;
    }
    const double counting = token_count_ms(client, *server, through.output);
    state.SetIterationTime(through.ms / 1000.0);
    agent_ms.push_back(through.ms);
    direct_ms.push_back(direct.ms);
    ratios.push_back(through.ms / direct.ms);
    prepare_ms.push_back(through.prepare_ms);
    generation_ms.push_back(through.generation_ms);
    stream_extra_ms.push_back(through.generation_ms - direct.ms);
    count_ms.push_back(counting);
    tool_ms.push_back(tokenize_tool_ms(*rig, through.output));
    other_ms.push_back(through.ms - through.prepare_ms - through.generation_ms - counting);
    reports.push_back(static_cast<double>(through.progress_reports));
    tokens.push_back(static_cast<double>(direct.tokens));
    tokens_out.push_back(static_cast<double>(through.tokens_out));
    cpu_ms.push_back(through.cpu_ms);
    if (through.finish_reason == "length") ++at_limit;
  }
  state.counters["agent_ms"] = median_of(agent_ms);
  state.counters["direct_ms"] = median_of(direct_ms);
  state.counters["ratio"] = median_of(ratios);
  state.counters["prepare_ms"] = median_of(prepare_ms);
  state.counters["generation_ms"] = median_of(generation_ms);
  state.counters["stream_extra_ms"] = median_of(stream_extra_ms);
  state.counters["token_count_ms"] = median_of(count_ms);
  state.counters["tokenize_tool_ms"] = median_of(tool_ms);
  state.counters["other_ms"] = median_of(other_ms);
  state.counters["progress_reports"] = median_of(reports);
  state.counters["tokens"] = median_of(tokens);
  state.counters["tokens_out"] = median_of(tokens_out);
  state.counters["agent_cpu_ms"] = median_of(cpu_ms);
  // Agent jobs that ended at max_tokens, as the direct requests should (n_predict reached).
  state.counters["at_limit"] = static_cast<double>(at_limit);
  state.counters["load1"] = load_average_1m();
}
BENCHMARK(BM_AgentOverDirectCompletion)
    ->ArgName("tokens")
    ->Arg(16)
    ->Arg(256)
    ->Iterations(kOverheadRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
