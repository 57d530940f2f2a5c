#include "src/telemetry/meminfo.hpp"

#include <array>
#include <utility>

#include "core/text/text.hpp"
#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {
namespace {

constexpr std::array<std::pair<std::string_view, std::optional<std::uint64_t> MemInfo::*>, 4> kKeys{{
    {"MemTotal", &MemInfo::total_bytes},
    {"MemAvailable", &MemInfo::available_bytes},
    {"SwapTotal", &MemInfo::swap_total_bytes},
    {"SwapFree", &MemInfo::swap_free_bytes},
}};

// "   24682084 kB" -> bytes. The kernel always writes these four in kB.
std::optional<std::uint64_t> parse_kib_value(std::string_view value) {
  const std::string_view number = proc_text::next_field(value);
  const std::string_view unit = proc_text::next_field(value);
  if (unit != "kB" || !proc_text::next_field(value).empty()) return std::nullopt;
  const auto kib = proc_text::parse_u64(number);
  std::uint64_t bytes = 0;
  if (!kib || __builtin_mul_overflow(*kib, std::uint64_t{1024}, &bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

MemInfo parse_meminfo(std::string_view text) {
  MemInfo info;
  for (auto line = text::next_line(text); line; line = text::next_line(text)) {
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line->substr(0, colon);
    for (const auto& [name, member] : kKeys) {
      // The first line of a key counts; a repeated key is not the kernel's and is ignored.
      if (key == name && !(info.*member)) info.*member = parse_kib_value(line->substr(colon + 1));
    }
  }
  return info;
}

}  // namespace zarn::telemetry
