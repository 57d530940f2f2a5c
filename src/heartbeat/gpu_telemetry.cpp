/*
 * Reads one text field as a finite, non-negative float; the number must fill the whole trimmed
 * field, so "12 W" gives none.
 */
#include "src/heartbeat/gpu_telemetry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "src/heartbeat/proc_text.hpp"

namespace zarn::heartbeat {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<float> parse_gpu_metric_f32(std::string_view field) {
  field = proc_text::trim(field);
  if (equals_ignoring_ascii_case(field, "n/a") || equals_ignoring_ascii_case(field, "not supported") ||
      field.find("Not Supported") != std::string_view::npos) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = field;
  // A plus is not dropped before a minus: otherwise "+-0" would become "-0", which the sign check
  // below lets through.
  if (number.starts_with('+') && !number.starts_with("+-")) number.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", and a NaN would pass the `value < 0` test alone.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace zarn::heartbeat
