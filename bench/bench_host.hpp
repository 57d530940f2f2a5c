#pragma once
// What the whole-agent benchmarks read of the host: the load their figures were taken under, and
// which llama.cpp tools they drive.

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zarn::bench {

// The one-minute load average.
inline double load_average_1m() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

// ZARN_BENCH_LLAMA_BIN_DIR when set (an optimised build beside the configured one, say), else the
// configured ZARN_LLAMA_BIN_DIR; empty when neither names one.
inline std::filesystem::path llama_bin_dir() {
  if (const char* chosen = std::getenv("ZARN_BENCH_LLAMA_BIN_DIR"); chosen != nullptr && *chosen != '\0') return chosen;
  return ZARN_LLAMA_BIN_DIR;
}

}  // namespace zarn::bench
