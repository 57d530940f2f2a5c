// The JSON reader against nlohmann::json::parse on the same 1 MiB document of records.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json/value.hpp"

namespace {

// Heartbeat-like records: UUIDs, times, numbers of every form, nested objects, escapes.
const std::string& document() {
  // Built once, on the first call, and both benchmarks call this before their timed loop, so
  // neither figure includes the formatting.
  static const std::string text = [] {
    std::string out = "[";
    // The size is tested before each append, so the text passes 1 MiB by at most one record and
    // the closing bracket.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      out += fmt::format(
          R"({{"node_id":"3f2b8c1e-6a4d-4f0e-9b7a-{:012x}","sent_at":"2026-12-16T08:{:02}:05.120Z",)"
          R"("running_jobs":{},"max_concurrent_jobs":4,"cpu_percent":{}.25,"load":[0.5,1.25,2e-3],)"
          R"("telemetry":{{"memory_total_bytes":{},"swap_used_percent":null,"gpus":[{{"name":"GPU \"A\"\n",)"
          R"("utilization_percent":87.5}}]}},"models":["gguf:hf:org/model-{}","mlx:local:/srv/models/\u00e9t\u00e9"],)"
          R"("available":true,"note":"caf\u00e9 \u2603 tab\there"}})",
          i, i % 60, i % 8, i % 100, 68719476736ULL + static_cast<unsigned long long>(i), i);
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_ZarnParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The value dies at the end of each pass, so freeing the tree is timed along with building it.
    auto value = zarn::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZarnParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
