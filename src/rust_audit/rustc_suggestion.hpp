#pragma once
// The deterministic repair: when the compiler's own output suggests a one-line replacement after
// a "help:" line, that line is written into the file directly, without any model. Finding the
// suggestion and rewriting the text are pure functions; the repair loop does the file work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"

namespace zarn::rust_audit {

struct RustcLineReplacement {
  std::string file;  // as the compiler printed it
  std::uint32_t line = 0;  // 1-based
  std::string replacement;  // the new content of that line
  bool operator==(const RustcLineReplacement&) const = default;
};

// The first suggestion in the results' log excerpts, in order: after a "--> FILE:LINE:COL"
// location and a "help:" line, a line "N | text" whose text is not blank.
std::optional<RustcLineReplacement> rustc_line_replacement_suggestion(
    const std::vector<models::RustAuditCommandResult>& checks);

// `text` with line `line` (1-based) replaced, lines joined by line feeds (carriage returns before
// them dropped), a final line feed kept; none when the text has no such line.
std::optional<std::string> replace_source_line(std::string_view text, std::uint32_t line, std::string_view replacement);

// How many repair attempts a request allows: `max_attempts` of `repair`, else the threshold's
// `max_repair_attempts`, at most that threshold (raised to 1), and 1 for a request of 0.
std::uint64_t repair_attempt_limit(const models::RustAuditExecutionRequest& request);

}  // namespace zarn::rust_audit
