/*
 * Repairs the encoding, trims, then steps over whole characters so that a cut never splits one.
 */
#include "src/status/diagnostic_text.hpp"

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::status {

std::string sanitize_text(std::string_view text, std::size_t limit) {
  const std::string valid = json::utf8::to_valid_lossy(text);
  const std::string_view trimmed = text::trim(valid);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++characters) {
    // Reached only while text remains: with limit 2, "abc" becomes "ab..." but "ab" stays whole.
    if (characters == limit) return std::string(trimmed.substr(0, i)) + "...";
    i += json::utf8::decode(trimmed.substr(i)).length;
  }
  return std::string(trimmed);
}

}  // namespace zarn::status
