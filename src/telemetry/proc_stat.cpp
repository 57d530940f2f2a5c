#include "src/telemetry/proc_stat.hpp"

#include <algorithm>
#include <array>

#include "core/text/text.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

// Column order of a "cpu" line; kernels before 2.6.33 stop after fewer columns.
enum Column { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kColumns };
constexpr std::size_t kRequiredColumns = kIdle + 1;

// `fields`: what follows the "cpu" label. Guest columns after steal are left out on purpose.
std::optional<CpuTimes> parse_cpu_line(std::string_view fields) {
  std::array<std::uint64_t, kColumns> column{};
  std::size_t present = 0;
  for (; present < kColumns; ++present) {
    const std::string_view field = proc_text::next_field(fields);
    if (field.empty()) break;
    const auto value = proc_text::parse_u64(field);
    if (!value) return std::nullopt;
    column[present] = *value;
  }
  if (present < kRequiredColumns) return std::nullopt;
  // Tick counters are far from 2^64 on any real host; a sum that would wrap means bad input.
  std::uint64_t busy = 0;
  for (const Column c : {kUser, kNice, kSystem, kIrq, kSoftirq, kSteal}) {
    if (__builtin_add_overflow(busy, column[c], &busy)) return std::nullopt;
  }
  std::uint64_t total = busy;
  for (const Column c : {kIdle, kIowait}) {
    if (__builtin_add_overflow(total, column[c], &total)) return std::nullopt;
  }
  return CpuTimes{.busy = busy, .total = total};
}

bool is_numbered_cpu(std::string_view label) {
  return label.size() > 3 && label.starts_with("cpu") &&
         std::all_of(label.begin() + 3, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ProcStat parse_proc_stat(std::string_view text) {
  ProcStat stat;
  std::uint32_t numbered = 0;
  bool seen_total = false;
  for (auto line = text::next_line(text); line; line = text::next_line(text)) {
    // Only the label is looked at before a line is known to matter: the interrupt and softirq
    // lines run to hundreds of fields, and every heartbeat reads this file.
    std::string_view rest = *line;
    const std::string_view label = proc_text::next_field(rest);
    if (label == "cpu" && !seen_total) {
      seen_total = true;
      stat.cpu = parse_cpu_line(rest);
    } else if (is_numbered_cpu(label)) {
      ++numbered;
    }
  }
  if (numbered > 0) stat.logical_cpus = numbered;
  return stat;
}

std::optional<double> cpu_usage_percent(const CpuTimes& previous, const CpuTimes& current) {
  if (current.total <= previous.total || current.busy < previous.busy) return std::nullopt;
  const auto busy = static_cast<double>(current.busy - previous.busy);
  const auto total = static_cast<double>(current.total - previous.total);
  return std::min(busy / total * 100.0, 100.0);
}

}  // namespace zarn::telemetry
