#include "src/backends/llama/text_generation.hpp"

#include <fmt/format.h>

namespace zarn::backends {

std::vector<std::string> job_stop_sequences(const models::NodeJob& job) {
  std::vector<std::string> sequences;
  if (!job.parameters.stop_sequences) return sequences;
  for (const std::string& sequence : *job.parameters.stop_sequences) {
    if (!sequence.empty()) sequences.push_back(sequence);
  }
  return sequences;
}

std::string shortest_float_text(float value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of("eE") == std::string::npos) return text;
  // Tiny and huge values: fixed notation, then the fewest digits that still read back the same.
  for (int digits = 0; digits < 60; ++digits) {
    text = fmt::format("{:.{}f}", value, digits);
    if (std::strtof(text.c_str(), nullptr) == value) return text;
  }
  return text;
}

}  // namespace zarn::backends
