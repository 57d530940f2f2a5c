#include "src/backends/llama/text_generation.hpp"

#include <fmt/format.h>

#include "src/async/time.hpp"
#include "src/backends/llama/generation_watch.hpp"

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

boost::asio::awaitable<execution::JobStopSignal> wait_for_stop_signal(execution::JobStopReceiver& stop) {
  for (;;) {
    const std::optional<execution::JobStopSignal> value = co_await stop.changed();
    if (!value) {
      for (;;) co_await async::sleep_for(async::kMaxWait);
    }
    if (*value != execution::JobStopSignal::Continue) co_return *value;
  }
}

}  // namespace zarn::backends
