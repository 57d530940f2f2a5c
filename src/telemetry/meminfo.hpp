#pragma once
// Parser of /proc/meminfo: the memory and swap figures a telemetry sample needs, in bytes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::telemetry {

// Each figure is none when its line is missing or malformed.
struct MemInfo {
  std::optional<std::uint64_t> total_bytes;      // MemTotal
  std::optional<std::uint64_t> available_bytes;  // MemAvailable
  std::optional<std::uint64_t> swap_total_bytes;  // SwapTotal
  std::optional<std::uint64_t> swap_free_bytes;   // SwapFree
  bool operator==(const MemInfo&) const = default;
};

MemInfo parse_meminfo(std::string_view text);

}  // namespace zarn::telemetry
