/*
 * Counts physical cores by turning sibling-list texts into sorted number lists and counting the
 * distinct ones. The online list decides which CPUs are asked, and parse_cpu_list reads both that
 * list and the sibling lists. A text that is missing or does not parse makes the whole result none
 * rather than a smaller count.
 */
#include "src/telemetry/cpu_topology.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "core/text/text.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

// Far above the kernel's own CPU limit; a list beyond it is corrupt, not a host.
constexpr std::uint32_t kMaxCpuNumber = 65535;

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text) {
  text = text::trim_ascii(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> cpus;
  for (const std::string_view part : text::split_any(text, ",")) {
    const std::size_t dash = part.find('-');
    // Without a dash, substr(0, npos) is the whole part, so "8" becomes the range 8 to 8.
    const auto first = proc_text::parse_u64(part.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : proc_text::parse_u64(part.substr(dash + 1));
    // Checked before the loop, so a huge range cannot fill memory and the cast to 32 bits loses
    // nothing.
    if (!first || !last || *first > *last || *last > kMaxCpuNumber) return std::nullopt;
    for (std::uint64_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<std::uint32_t>(cpu));
  }
  // Gives equal sets one form: "1,0" and "0-1" both become {0, 1}, which the set in
  // count_physical_cores relies on.
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::optional<std::uint32_t> count_physical_cores(const std::vector<std::optional<std::string>>& sibling_lists) {
  // The texts "0,4", "1,5", "0,4", "1,5" leave two entries, so four threads count as two cores.
  std::set<std::vector<std::uint32_t>> cores;
  for (const auto& text : sibling_lists) {
    auto siblings = text ? parse_cpu_list(*text) : std::nullopt;
    if (!siblings) return std::nullopt;
    cores.insert(std::move(*siblings));
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(cores.size());
}

std::optional<std::uint32_t> read_physical_core_count(const std::filesystem::path& cpu_root) {
  const auto online_text = proc_text::read_file(cpu_root / "online");
  const auto online = online_text ? parse_cpu_list(*online_text) : std::nullopt;
  if (!online) return std::nullopt;
  std::vector<std::optional<std::string>> sibling_lists;
  sibling_lists.reserve(online->size());
  for (const std::uint32_t cpu : *online) {
    const auto topology = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
    auto list = proc_text::read_file(topology / "core_cpus_list");
    if (!list) list = proc_text::read_file(topology / "thread_siblings_list");
    sibling_lists.push_back(std::move(list));
  }
  return count_physical_cores(sibling_lists);
}

}  // namespace zarn::telemetry
