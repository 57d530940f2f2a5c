/*
 * Lays out an exception and its chain of causes as text. The overload for a reference does the
 * formatting; the one for an exception pointer unwraps it and forwards there, and the full report
 * wraps the same text.
 */
#include "src/config/error_report.hpp"

#include <fmt/format.h>

#include "core/error/error.hpp"

namespace zarn::config {
namespace {

// `text` with every line after the first indented by `indent` spaces.
std::string indent_continuation(std::string_view text, std::size_t indent) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

std::string format_error_detail(const std::exception& error) {
  const auto chain = error_chain(error);
  std::string out = chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) return out + fmt::format("\n    {}", indent_continuation(chain[1], 4));
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Causes start at chain index 1 but are numbered from 0. The five-column number and ": " fill
    // seven columns, hence the indent of 7.
    out += fmt::format("\n{:>5}: {}", i - 1, indent_continuation(chain[i], 7));
  }
  return out;
}

std::string format_error_detail(const std::exception_ptr& error) {
  return with_caught_exception(error, [](const std::exception& caught) { return format_error_detail(caught); },
                               std::string("unknown error"));
}

std::string format_error_report(const std::exception& error) {
  return "Error: " + format_error_detail(error) + "\n";
}

}  // namespace zarn::config
