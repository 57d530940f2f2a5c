/*
 * Turns the stat line of a process into CPU milliseconds and resident bytes. The reader fetches
 * the text, the tick rate and the page size and passes them to the parser, which asks the system
 * for nothing itself and so works on any text with chosen units.
 */
#include "src/telemetry/process_usage.hpp"

#include <unistd.h>

#include <string>

#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {

std::optional<ProcessUsage> parse_process_stat(std::string_view stat, std::uint64_t ticks_per_second,
                                               std::uint64_t page_bytes) {
  const auto name_end = stat.rfind(')');
  if (name_end == std::string_view::npos || ticks_per_second == 0) return std::nullopt;
  // Field 3 (state) is the first after the name; utime, stime and rss are fields 14, 15 and 24.
  const auto fields = proc_text::split_fields(stat.substr(name_end + 1));
  // Splitting starts after the name, so field n sits at index n - 3: utime at 11, stime at 12, rss
  // at 21.
  constexpr std::size_t kFirstField = 3;
  constexpr std::size_t kUtime = 14 - kFirstField;
  constexpr std::size_t kStime = 15 - kFirstField;
  constexpr std::size_t kRss = 24 - kFirstField;
  if (fields.size() <= kRss) return std::nullopt;
  const auto utime = proc_text::parse_u64(fields[kUtime]);
  const auto stime = proc_text::parse_u64(fields[kStime]);
  const auto rss_pages = proc_text::parse_u64(fields[kRss]);
  if (!utime || !stime || !rss_pages) return std::nullopt;
  // Multiplying before dividing keeps parts of a second: 150 ticks at 100 per second give 1500 ms,
  // where dividing first would give 1000.
  return ProcessUsage{.cpu_time_ms = (*utime + *stime) * 1000 / ticks_per_second, .rss_bytes = *rss_pages * page_bytes};
}

std::optional<ProcessUsage> read_process_usage(pid_t pid) {
  const auto stat = proc_text::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // Both values stay fixed while the process runs, so they are asked for once.
  static const auto ticks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return parse_process_stat(*stat, ticks, page);
}

}  // namespace zarn::telemetry
