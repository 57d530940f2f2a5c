#pragma once
// What a failed CI run's text says without any model: the failing test and assertion that
// cargo's test harness printed, and the Rust files a diff and a log name. Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace zarn::rust_audit {

// One sentence naming the last failed test ("test NAME ... FAILED") and the last failed
// assertion ("assertion failed: ..."), with a hint when the assertion compares an empty literal
// (""); the log's first non-empty line when it names neither.
std::string ci_root_cause_from_log(std::string_view log);

// The first ten distinct paths ending in ".rs" that the two texts name, in order of first
// appearance, `first` before `second`. Words end at white space, quotes and colons; a leading
// "a/" or "b/" of a diff header and surrounding "(", ")", ",", ";" are dropped.
std::vector<std::string> suspected_rust_files(std::string_view first, std::string_view second);

}  // namespace zarn::rust_audit
