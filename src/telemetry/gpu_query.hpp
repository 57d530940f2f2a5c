#pragma once
// The `nvidia-smi` GPU query of a telemetry sample. A missing tool, a failing or hung driver,
// or output without a usable line all give no GPU figures; the next sample tries again.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/models/host_telemetry.hpp"
#include "src/config/environment.hpp"

namespace zarn::telemetry {

// The two arguments of the query, in this order.
inline constexpr std::string_view kNvidiaSmiQuery =
    "--query-gpu=utilization.gpu,memory.total,memory.used,temperature.gpu,power.draw";
inline constexpr std::string_view kNvidiaSmiFormat = "--format=csv,noheader,nounits";

// How long the query may run before it counts as failed: a hung driver must not hold up the
// heartbeat.
inline constexpr std::chrono::seconds kGpuQueryTimeLimit{5};

// Runs the query (`nvidia-smi` from the search path, standard input from /dev/null, killed
// after `time_limit`) unless ZARN_AGENT_GPU_TELEMETRY_ENABLED reads off. Never fails; a
// cancelled caller stays cancelled.
boost::asio::awaitable<std::optional<models::NodeGpuTelemetry>> collect_gpu_telemetry(
    const config::Environment& env = config::Environment::process(),
    std::chrono::nanoseconds time_limit = kGpuQueryTimeLimit);

}  // namespace zarn::telemetry
