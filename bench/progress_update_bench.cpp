// One progress update build against the length of the output so far, as a backend makes it while
// a generation streams: the state already covers the output up to the last 64 bytes, and the
// build takes in those 64 bytes. Plain text (a prompt job), and a tool-enabled chat whose output
// is prose or a tool-protocol object holding a long answer; each build re-reads the whole output,
// which is why the backends gate builds to one per minimum interval.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/execution/generation_progress.hpp"

namespace {

using zarn::execution::StreamingProgressState;

constexpr std::size_t kStep = 64;

std::string prose(std::size_t bytes) {
  static const std::string sentence =
      "The node streams the answer while the model writes it, one small piece after another. ";
  std::string out;
  while (out.size() < bytes) {
    out += sentence;
    if (out.size() % 1000 < sentence.size()) out += "\n\n";
  }
  out.resize(bytes);
  return out;
}

std::string protocol_object(std::size_t bytes) {
  std::string text = R"({"content":")" + prose(bytes > 32 ? bytes - 32 : 0) + "\"}";
  return text;
}

zarn::models::ChatExecutionRequest tool_chat() {
  zarn::models::ChatExecutionRequest chat;
  chat.messages.push_back({.role = zarn::models::ChatRole::User, .content = "Explain the node."});
  for (const char* name : {"read", "write", "bash"}) chat.tools.push_back({.function = {.name = name}});
  return chat;
}

void run_builds(benchmark::State& state, const std::string& output, const zarn::models::ChatExecutionRequest* chat) {
  const std::vector<std::string> stops{"</s>", "<|im_end|>"};
  StreamingProgressState before;
  const std::string_view earlier = std::string_view(output).substr(0, output.size() - kStep);
  zarn::execution::build_generation_progress_update(earlier, chat, stops, false, before);
  // Assigned rather than made afresh, so that freeing the big copies stays out of the measurement.
  StreamingProgressState progress;
  for (auto _ : state) {
    state.PauseTiming();
    progress = before;
    state.ResumeTiming();
    auto update = zarn::execution::build_generation_progress_update(output, chat, stops, false, progress);
    benchmark::DoNotOptimize(update);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}

void BM_ProgressUpdatePlainText(benchmark::State& state) {
  run_builds(state, prose(static_cast<std::size_t>(state.range(0))), nullptr);
}

void BM_ProgressUpdateToolChatProse(benchmark::State& state) {
  const auto chat = tool_chat();
  run_builds(state, prose(static_cast<std::size_t>(state.range(0))), &chat);
}

void BM_ProgressUpdateToolChatObject(benchmark::State& state) {
  const auto chat = tool_chat();
  run_builds(state, protocol_object(static_cast<std::size_t>(state.range(0))), &chat);
}

}  // namespace

BENCHMARK(BM_ProgressUpdatePlainText)->RangeMultiplier(4)->Range(1 << 10, 256 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressUpdateToolChatProse)->RangeMultiplier(4)->Range(1 << 10, 256 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressUpdateToolChatObject)->RangeMultiplier(4)->Range(1 << 10, 256 << 10)->Unit(benchmark::kMicrosecond);
