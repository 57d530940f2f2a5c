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

std::optional<CpuTimes> parse_cpu_line(const std::vector<std::string_view>& fields) {
  // fields[0] is the "cpu" label; guest columns after steal are left out on purpose.
  if (fields.size() < 1 + kRequiredColumns) return std::nullopt;
  std::array<std::uint64_t, kColumns> column{};
  for (std::size_t i = 0; i < kColumns && i + 1 < fields.size(); ++i) {
    const auto value = proc_text::parse_u64(fields[i + 1]);
    if (!value) return std::nullopt;
    column[i] = *value;
  }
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

std::string_view first_field(std::string_view line) {
  const std::string_view rest = text::trim_ascii(line);
  return rest.substr(0, std::min(rest.find_first_of(" \t\n\r\v\f"), rest.size()));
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
  for (const std::string_view line : text::split_lines(text)) {
    // Only the label is looked at before a line is known to matter: the interrupt and softirq
    // lines run to hundreds of fields, and every heartbeat reads this file.
    const std::string_view label = first_field(line);
    if (label == "cpu" && !seen_total) {
      seen_total = true;
      stat.cpu = parse_cpu_line(proc_text::split_fields(line));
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
