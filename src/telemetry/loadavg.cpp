#include "src/telemetry/loadavg.hpp"

#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {

LoadAverages parse_loadavg(std::string_view text) {
  const auto fields = proc_text::split_fields(text);
  const auto field = [&](std::size_t i) -> std::optional<double> {
    if (i >= fields.size()) return std::nullopt;
    const auto value = proc_text::parse_f64(fields[i]);
    if (value && *value < 0) return std::nullopt;
    return value;
  };
  return LoadAverages{.one = field(0), .five = field(1), .fifteen = field(2)};
}

}  // namespace zarn::telemetry
