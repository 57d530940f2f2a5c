#include "src/rust_audit/ci_log_reading.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/rust_audit/model_calls.hpp"
#include "src/rust_audit/patch_paths.hpp"

namespace zarn::rust_audit {

namespace {

constexpr std::size_t kMaxSuspectedFiles = 10;
constexpr std::string_view kAssertionMarker = "assertion failed:";

// The words of `text`, cut at Unicode white space and at the extra single-byte `separators`.
template <class F>
void for_each_word(std::string_view text, std::string_view separators, F&& visit) {
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = json::utf8::decode(text.substr(at));
    const bool cut = text::is_unicode_whitespace(decoded.code) ||
                     (decoded.length == 1 && separators.find(text[at]) != std::string_view::npos);
    if (cut) {
      if (at > start && !visit(text.substr(start, at - start))) return;
      start = at + decoded.length;
    }
    at += decoded.length;
  }
  if (at > start) visit(text.substr(start, at - start));
}

// The second whitespace-separated word of `line`.
std::string_view second_word(std::string_view line) {
  std::string_view found;
  int index = 0;
  for_each_word(line, "", [&](std::string_view word) {
    if (++index == 2) found = word;
    return index < 2;
  });
  return found;
}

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
  for (const std::string_view raw : patch_lines(log)) {
    const std::string_view line = text::trim(raw);
    if (line.starts_with("test ") && line.ends_with("FAILED")) test = std::string(second_word(line));
    if (const auto marker = line.find(kAssertionMarker); marker != std::string_view::npos) {
      assertion = std::string(text::trim(line.substr(marker + kAssertionMarker.size())));
    }
  }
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
  const auto consider = [&files](std::string_view word) {
    if (word.size() >= 2 && (word.starts_with("a/") || word.starts_with("b/"))) word.remove_prefix(2);
    word = strip_path_punctuation(word);
    if (word.size() > 2 && word.ends_with(".rs") && std::find(files.begin(), files.end(), word) == files.end()) {
      files.emplace_back(word);
    }
    return files.size() < kMaxSuspectedFiles;
  };
  for (const std::string_view text : {first, second}) {
    if (files.size() >= kMaxSuspectedFiles) break;
    for_each_word(text, "\"':", consider);
  }
  return files;
}

}  // namespace zarn::rust_audit
