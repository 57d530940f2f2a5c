#include "src/telemetry/gpu_query.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "src/async/process.hpp"
#include "src/async/process_run.hpp"
#include "src/config/refreshed_value.hpp"
#include "src/telemetry/gpu_telemetry.hpp"

namespace zarn::telemetry {

boost::asio::awaitable<std::optional<models::NodeGpuTelemetry>> collect_gpu_telemetry(const config::Environment& env,
                                                                                      std::chrono::nanoseconds time_limit) {
  if (!config::env_flag("ZARN_AGENT_GPU_TELEMETRY_ENABLED", env)) co_return std::nullopt;
  async::Command command{.program = "nvidia-smi",
                         .args = {std::string(kNvidiaSmiQuery), std::string(kNvidiaSmiFormat)}};
  // Most hosts have no NVIDIA driver: a start bound to fail would cost every heartbeat a
  // failed spawn and an exception, and even the search of the path is worth doing once a
  // minute only (a driver installed later shows within that time).
  static config::RefreshedValue<std::string, bool> installed(std::chrono::minutes(1));
  const char* search_path = std::getenv("PATH");
  const bool found = installed.get(search_path != nullptr ? search_path : "",
                                   [&command] { return async::program_on_search_path(command); });
  if (!found) co_return std::nullopt;
  async::RunOptions options;
  options.stdout_handling = async::CaptureOutput{.max_bytes = 1024 * 1024};
  options.stderr_handling = async::DiscardOutput{};
  options.time_limit = time_limit;
  std::optional<async::ProcessOutput> output;
  std::exception_ptr failure;
  try {
    output = co_await async::run(std::move(command), std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A cancelled sample stays cancelled. Anything else (most often: not installed) just means
    // no GPU figures, and is not worth a log line on the many hosts without an NVIDIA GPU.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    co_return std::nullopt;
  }
  if (output->timed_out || !output->status.success()) co_return std::nullopt;
  co_return parse_nvidia_smi_output(output->stdout_output.bytes);
}

}  // namespace zarn::telemetry
