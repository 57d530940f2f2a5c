// The resident-MLX worker-pressure rule that each heartbeat applies before it works out the
// concurrency cap.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "src/config/logging.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {

// Works out a target from the sample, stores it as the effective limit, logs a change, and trims
// workers only while no job is active. With fewer than two configured workers there is nothing to
// reduce, so it returns without touching the limit.
boost::asio::awaitable<void> LlamaCliRuntime::reconcile_mlx_worker_pressure(const models::NodeHostTelemetry& sample,
                                                                            std::uint16_t active_jobs) const {
  using models::PressureLevel;
  const std::uint16_t configured = mlx_workers_->configured_worker_count();
  if (!mlx_workers_->enabled() || !has_mlx_source() || configured < 2) co_return;

  // Each call starts again from the configured count, so the limit goes back up with the first
  // sample that shows no pressure. Swap alone lowers it only when it is Critical and at least 8192
  // MB are in use.
  std::uint16_t target = configured;
  if (sample.memory_pressure == PressureLevel::Critical) {
    target = 1;
  } else if (sample.memory_pressure == PressureLevel::Warning ||
             (sample.swap_pressure == PressureLevel::Critical && sample.swap_used_mb >= 8192)) {
    // Half the workers, rounded up: 5 configured give 5 - 2 = 3, and 2 give 1.
    target = static_cast<std::uint16_t>(configured - configured / 2);
  }
  const auto limit = std::min<std::uint16_t>(configured, std::max<std::uint16_t>(target, 1));
  // The exchange hands back the limit that stood before, so a line is logged when the target moves
  // and not at each heartbeat under the same pressure.
  const std::uint16_t previous = mlx_workers_->exchange_effective_worker_limit(limit);

  const std::string memory = std::string(variant_name(sample.memory_pressure));
  const std::string swap = std::string(variant_name(sample.swap_pressure));
  if (target != previous) {
    const auto line = config::log_line(
        target < previous ? "reduced effective resident MLX workers under host pressure"
                          : "restored effective resident MLX worker capacity",
        {{"configured_worker_count", std::to_string(configured)},
         {"previous_worker_count", std::to_string(previous)},
         {"target_worker_count", std::to_string(target)},
         {"memory_pressure", memory},
         {"swap_pressure", swap}});
    if (target < previous) {
      spdlog::warn(line);
    } else {
      spdlog::info(line);
    }
  }
  // Reached whether or not the limit changed: workers kept because jobs were active are trimmed at
  // a later idle heartbeat if the pressure lasts.
  if (active_jobs != 0 || target >= configured) co_return;
  const std::size_t removed = co_await mlx_workers_->trim_workers_above_limit(limit);
  if (removed == 0) co_return;
  spdlog::info(config::log_line("trimmed resident MLX workers under host pressure",
                                {{"removed", std::to_string(removed)},
                                 {"target_worker_count", std::to_string(target)},
                                 {"memory_pressure", memory},
                                 {"swap_pressure", swap}}));
}

}  // namespace zarn::runtime
