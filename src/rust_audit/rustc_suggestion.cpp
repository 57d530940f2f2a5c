/*
 * Turns compiler output into a source edit in two steps: the check logs are scanned line by line
 * for a suggested replacement, and that line is then swapped into a file's text. The repair loop
 * carries the result of the first step to the second and does the file access between them. An
 * empty optional from either step makes it ask the worker model instead. The attempt limit bounds
 * that same loop.
 */
#include "src/rust_audit/rustc_suggestion.hpp"

#include <algorithm>
#include <limits>

#include "core/text/text.hpp"

namespace zarn::rust_audit {

namespace {

// The file of a location line's "FILE:LINE:COL" word (split from the right into three parts).
std::optional<std::string> location_file(std::string_view rest) {
  const auto words = text::split_words(rest);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  // Cuts the column, then the line number: "src/a.rs:12:5" becomes "src/a.rs:12", then "src/a.rs".
  for (int part = 0; part < 2; ++part) {
    const std::size_t colon = word.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    word = word.substr(0, colon);
  }
  const std::string_view file = text::trim(word);
  if (file.empty()) return std::nullopt;
  return std::string(file);
}

std::optional<RustcLineReplacement> suggestion_in(std::string_view log) {
  std::optional<std::string> file;
  bool after_help = false;
  for (const std::string_view raw : text::split_lines(log)) {
    const std::string_view line = text::trim_start(raw);
    if (line.starts_with("--> ")) {
      // A malformed location clears the file, so a later suggestion is not paired with an earlier
      // location.
      file = location_file(line.substr(4));
      after_help = false;
    } else if (line.starts_with("help:")) {
      after_help = true;
    } else if (after_help) {
      const std::size_t bar = line.find('|');
      if (bar == std::string_view::npos) continue;
      // The upper bound keeps the cast to 32 bits below lossless.
      const auto number = text::parse_unsigned(text::trim(line.substr(0, bar)), std::numeric_limits<std::uint32_t>::max());
      std::string_view replacement = line.substr(bar + 1);
      // Only the separator space goes; any further spaces are the code's indentation.
      if (replacement.starts_with(' ')) replacement.remove_prefix(1);
      if (number && file && !text::trim(replacement).empty()) {
        return RustcLineReplacement{*file, static_cast<std::uint32_t>(*number), std::string(replacement)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RustcLineReplacement> rustc_line_replacement_suggestion(
    const std::vector<models::RustAuditCommandResult>& checks) {
  for (const auto& check : checks) {
    if (auto found = suggestion_in(check.log_excerpt)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> replace_source_line(std::string_view text, std::uint32_t line, std::string_view replacement) {
  std::vector<std::string_view> lines = text::split_lines(text);
  // Rejecting 0 also keeps `line - 1` from wrapping around.
  if (line == 0 || line > lines.size()) return std::nullopt;
  lines[line - 1] = replacement;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (text.ends_with('\n')) joined += '\n';
  return joined;
}

std::uint64_t repair_attempt_limit(const models::RustAuditExecutionRequest& request) {
  const std::uint64_t cap = request.thresholds.max_repair_attempts;
  const std::uint64_t requested = request.repair.max_attempts.value_or(cap);
  // An unset request with a cap of 0 also ends here.
  if (requested == 0) return 1;
  // With a cap of 3, a request of 5 gives 3.
  return std::min(requested, std::max<std::uint64_t>(cap, 1));
}

}  // namespace zarn::rust_audit
