/*
 * Explains a failed CI run from plain text with two scans that share no state. One reads the log
 * line by line, overwriting the failed test and the assertion it holds whenever a later one turns
 * up, and then picks its sentence by which of the two it has. The other cuts a diff and a log into
 * words and gathers Rust paths from them until its list is full.
 */
#include "src/rust_audit/ci_log_reading.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text/text.hpp"
#include "src/rust_audit/model_calls.hpp"

namespace zarn::rust_audit {

namespace {

constexpr std::size_t kMaxSuspectedFiles = 10;
constexpr std::string_view kAssertionMarker = "assertion failed:";

std::string_view strip_path_punctuation(std::string_view word) {
  constexpr std::string_view kPunctuation = "(),;";
  while (!word.empty() && kPunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kPunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

}  // namespace

std::string ci_root_cause_from_log(std::string_view log) {
  std::optional<std::string> test;
  std::optional<std::string> assertion;
  for (const std::string_view raw : text::split_lines(log)) {
    const std::string_view line = text::trim(raw);
    // The harness's closing line, "test result: FAILED. 1 passed; ...", also begins with "test "
    // but does not end in "FAILED", so it never replaces the test's name.
    if (line.starts_with("test ") && line.ends_with("FAILED")) {
      const auto words = text::split_words(line);  // "test", the name, ..., "FAILED"
      if (words.size() >= 2) test = std::string(words[1]);
    }
    if (const auto marker = line.find(kAssertionMarker); marker != std::string_view::npos) {
      assertion = std::string(text::trim(line.substr(marker + kAssertionMarker.size())));
    }
  }
  // Two adjacent quotes anywhere in the assertion count: `name != ""` gives the empty-value
  // sentence, `name != "x"` the plain one.
  const bool empty_literal = assertion && assertion->find("\"\"") != std::string::npos;
  if (test && assertion) {
    return empty_literal ? fmt::format("Test {} failed because the fixture exercises an empty value in `{}`.", *test,
                                       *assertion)
                         : fmt::format("Test {} failed at assertion `{}`.", *test, *assertion);
  }
  if (test) return fmt::format("Test {} failed.", *test);
  if (assertion) {
    return empty_literal ? fmt::format("CI failed because an assertion exercises an empty value in `{}`.", *assertion)
                         : fmt::format("CI failed at assertion `{}`.", *assertion);
  }
  return first_nonempty_line(log);
}

std::vector<std::string> suspected_rust_files(std::string_view first, std::string_view second) {
  std::vector<std::string> files;
  for (const std::string_view text : {first, second}) {
    for (std::string_view word : text::split_words(text, "\"':")) {
      // Both header forms of a changed file, "a/src/lib.rs" and "b/src/lib.rs", become
      // "src/lib.rs", so the duplicate test below keeps one entry.
      if (word.size() >= 2 && (word.starts_with("a/") || word.starts_with("b/"))) word.remove_prefix(2);
      word = strip_path_punctuation(word);
      if (word.size() > 2 && word.ends_with(".rs") && std::find(files.begin(), files.end(), word) == files.end()) {
        files.emplace_back(word);
        // Tested right after an addition, so the list never passes the limit; when `first` alone
        // fills it, `second` is not read.
        if (files.size() == kMaxSuspectedFiles) return files;
      }
    }
  }
  return files;
}

}  // namespace zarn::rust_audit
