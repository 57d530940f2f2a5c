#pragma once
// Physical core count from the CPU topology under /sys/devices/system/cpu: the threads of one
// core share one sibling list, so the distinct sibling lists of the online CPUs are the cores.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::telemetry {

// A CPU list such as "0-3,8,10-11\n" (the format of "online" and of the sibling lists), as the
// sorted CPU numbers; none when malformed, or when it names more CPUs than any host has.
std::optional<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text);

// The number of distinct lists among the sibling-list texts of the online CPUs; none when any
// of them is missing or malformed (the count would be wrong) or when there are none.
std::optional<std::uint32_t> count_physical_cores(const std::vector<std::optional<std::string>>& sibling_lists);

// Reads "online" and each online CPU's "topology/core_cpus_list" (or "thread_siblings_list"
// on kernels before 5.7) under `cpu_root`, normally /sys/devices/system/cpu.
std::optional<std::uint32_t> read_physical_core_count(const std::filesystem::path& cpu_root);

}  // namespace zarn::telemetry
