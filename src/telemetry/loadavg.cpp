#include "src/telemetry/loadavg.hpp"

#include "src/telemetry/proc_text.hpp"

namespace zarn::telemetry {

LoadAverages parse_loadavg(std::string_view text) {
  // Each call reads the next field; a missing one is empty and gives none.
  const auto next = [&text]() -> std::optional<double> {
    const auto value = proc_text::parse_f64(proc_text::next_field(text));
    if (value && *value < 0) return std::nullopt;
    return value;
  };
  LoadAverages load;
  load.one = next();
  load.five = next();
  load.fifteen = next();
  return load;
}

}  // namespace zarn::telemetry
