// The whole agent as an operator runs it, against the loopback control plane that keeps node
// state: the time from process start to "agent ready for inference jobs" (a fresh node that
// registers, and a restart that resumes its stored session; each with and without the Rust audit
// tool probes, run against the host's own Rust toolchain), and, with a 1 s heartbeat, the idle
// process's resident memory and CPU over 60 s (its own, and with the programs it starts), with
// stand-ins for the llama.cpp tools or the real ones (ZARN_BENCH_LLAMA_BIN_DIR, else the
// configured ZARN_LLAMA_BIN_DIR), whose checks each heartbeat's execution profile makes.
//   zarn_bench --benchmark_filter=Agent
// Targets: ready under 100 ms, idle RSS under 16 MiB, idle CPU under 0.25 % of one core (under
// 1 ms of CPU per 1 s heartbeat, the programs it starts included, over TLS too). The counters
// cpu_ms_per_heartbeat and cpu_ms_per_heartbeat_own divide by the heartbeats sent in the window;
// both count whole clock ticks (10 ms, so ±0.17 ms per heartbeat over 60 beats), while
// cpu_ms_per_heartbeat_exact sums the scheduler's nanosecond run time of the agent's threads
// (its own CPU only: the programs it starts are in the tick counters). load1 is the one-minute
// load average at the window's end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_host.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/node_control_plane.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using zarn::bench::llama_bin_dir;
using zarn::bench::load_average_1m;
using zarn::test_support::AgentProcess;
using zarn::test_support::NodeControlPlane;
using zarn::test_support::TempDir;

constexpr std::string_view kReady = "agent ready for inference jobs";

// The operator's Rust toolchain as this process finds it: rustup keeps it under RUSTUP_HOME and
// CARGO_HOME, by default under HOME, which the agent gets as a throwaway directory here. Without
// these the rustup proxies on PATH fail slowly, and the probes would time what no operator sees.
std::vector<std::string> host_toolchain_environment() {
  std::vector<std::string> settings;
  const char* home = std::getenv("HOME");
  for (const auto& [name, default_dir] : {std::pair{"RUSTUP_HOME", ".rustup"}, std::pair{"CARGO_HOME", ".cargo"}}) {
    if (const char* set = std::getenv(name)) {
      settings.push_back(std::string(name) + "=" + set);
    } else if (home != nullptr) {
      settings.push_back(std::string(name) + "=" + (std::filesystem::path(home) / default_dir).string());
    }
  }
  return settings;
}

// `llama_bin`: the directory of the llama.cpp tools the agent is given; empty: /bin/true for both.
std::unique_ptr<AgentProcess> start_agent(const NodeControlPlane& plane, const TempDir& dir, bool audit_probes = true,
                                          bool tls = false, const std::filesystem::path& llama_bin = {}) {
  const std::string cli = llama_bin.empty() ? "/bin/true" : (llama_bin / "llama-cli").string();
  const std::string tokenize = llama_bin.empty() ? "/bin/true" : (llama_bin / "llama-tokenize").string();
  std::vector<std::string> args = {
      "run", "--api-base-url", plane.base_url(), "--session-file", (dir / "session.json").string(),
      "--heartbeat-interval-secs", "1", "--llama-cli-path", cli, "--llama-tokenize-path", tokenize,
  };
  if (tls) {
    args.push_back("--api-ca-cert-path");
    args.push_back(zarn::test_support::test_pki().ca_bundle.string());
  }
  std::vector<std::string> changes = {"HOME=" + dir.path().string(), "NO_COLOR=1", "NO_PROXY=127.0.0.1", "ZARN_LOG",
                                      audit_probes ? "ZARN_RUST_AUDIT_ENABLED" : "ZARN_RUST_AUDIT_ENABLED=false"};
  for (auto& setting : host_toolchain_environment()) changes.push_back(std::move(setting));
  auto environment = zarn::test_support::environment_with(changes);
  return std::make_unique<AgentProcess>(ZARN_AGENT_PATH, args, environment);
}

void stop_agent(AgentProcess& agent) {
  agent.signal(SIGINT);
  agent.wait_for_exit(10s);
}

// utime + stime of the process alone, and of it with its waited-for children, in seconds.
struct CpuTimes {
  double own = 0;
  double with_children = 0;
};

CpuTimes cpu_times(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // After the command: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double own = (std::stod(values[11]) + std::stod(values[12])) / tick;
  return {own, own + (std::stod(values[13]) + std::stod(values[14])) / tick};
}

// The run time of every thread of `pid` in seconds, from the scheduler's own nanosecond count
// (the first field of each thread's schedstat). A thread that ends inside a window drops out of
// it; the idle agent's threads all live as long as it does.
double thread_run_seconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds) total += nanoseconds / 1e9;
  }
  return total;
}

// A /proc/<pid>/status figure in MiB ("VmRSS", "VmHWM").
double status_mib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Arg 0: a fresh node (enrollment-key recovery finds none, then registration) or a restart that
// resumes the session the previous run stored; arg 1: whether the audit tools are probed.
void BM_AgentStartToReady(benchmark::State& state) {
  const bool resume = state.range(0) == 1;
  const bool audit_probes = state.range(1) == 1;
  for (auto _ : state) {
    NodeControlPlane plane;
    TempDir dir;
    if (resume) {
      auto first = start_agent(plane, dir, audit_probes);
      first->wait_for_output(kReady, 30s);
      stop_agent(*first);
    }
    auto agent = start_agent(plane, dir, audit_probes);
    const auto ready = agent->wait_for_output(kReady, 30s);
    if (!ready) {
      state.SkipWithError("the agent did not become ready");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*ready - agent->started_at()).count());
    stop_agent(*agent);
  }
}
BENCHMARK(BM_AgentStartToReady)
    ->ArgNames({"resume", "audit_probes"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arg 0: plain HTTP, or HTTPS (a TLS session kept alive, as a real control plane is reached);
// arg 1: stand-ins for the llama.cpp tools, or the real tools.
void BM_AgentIdle60s(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const std::filesystem::path llama_bin = state.range(1) == 1 ? llama_bin_dir() : std::filesystem::path();
  if (state.range(1) == 1 && (llama_bin.empty() || ::access((llama_bin / "llama-cli").c_str(), X_OK) != 0)) {
    state.SkipWithError("no llama.cpp tools are configured");
    return;
  }
  const std::string heartbeat_path = NodeControlPlane::node_path("heartbeat");
  for (auto _ : state) {
    NodeControlPlane plane(std::chrono::seconds(30), tls ? &zarn::test_support::test_pki().leaf : nullptr);
    TempDir dir;
    auto agent = start_agent(plane, dir, true, tls, llama_bin);
    if (!agent->wait_for_output(kReady, 30s)) {
      state.SkipWithError("the agent did not become ready");
      break;
    }
    // Settle: the first heartbeats, the first claims.
    std::this_thread::sleep_for(5s);
    const CpuTimes before = cpu_times(agent->pid());
    const double run_before = thread_run_seconds(agent->pid());
    const std::size_t heartbeats_before = plane.requests_to(heartbeat_path).size();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    const CpuTimes after = cpu_times(agent->pid());
    const double run_after = thread_run_seconds(agent->pid());
    const double heartbeats_in_window =
        static_cast<double>(plane.requests_to(heartbeat_path).size() - heartbeats_before);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    state.SetIterationTime(seconds);
    state.counters["rss_mib"] = status_mib(agent->pid(), "VmRSS:");
    state.counters["peak_rss_mib"] = status_mib(agent->pid(), "VmHWM:");
    state.counters["private_rss_mib"] = status_mib(agent->pid(), "RssAnon:");
    state.counters["cpu_pct_own"] = 100.0 * (after.own - before.own) / seconds;
    state.counters["cpu_pct_with_children"] = 100.0 * (after.with_children - before.with_children) / seconds;
    state.counters["heartbeats"] = heartbeats_in_window;
    state.counters["cpu_ms_per_heartbeat"] =
        1000.0 * (after.with_children - before.with_children) / std::max(heartbeats_in_window, 1.0);
    state.counters["cpu_ms_per_heartbeat_own"] = 1000.0 * (after.own - before.own) / std::max(heartbeats_in_window, 1.0);
    state.counters["cpu_ms_per_heartbeat_exact"] = 1000.0 * (run_after - run_before) / std::max(heartbeats_in_window, 1.0);
    state.counters["load1"] = load_average_1m();
    stop_agent(*agent);
  }
}
BENCHMARK(BM_AgentIdle60s)
    ->ArgNames({"tls", "llama_tools"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
