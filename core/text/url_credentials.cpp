#include "core/text/text.hpp"

#include <algorithm>

namespace zarn::text {

namespace {

constexpr std::string_view kLineBreaks = "\r\n\v\f";
constexpr std::string_view kBlanks = " \t\r\n\v\f";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Whether the URL whose "://" stands at `scheme_end` is a whole value: it begins the text, or
// an item of a list separated by "," or ";", and is not a URL within a sentence.
bool starts_a_value(std::string_view text, std::size_t scheme_end) {
  std::size_t start = scheme_end;
  while (start > 0 && is_scheme_char(text[start - 1])) --start;
  const std::string_view before = text.substr(0, start);
  const std::size_t last = before.find_last_not_of(kBlanks);
  return last == std::string_view::npos || before[last] == ',' || before[last] == ';';
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  // A password may hold any character, "/", "?", "#" and "@" included, and libcurl refuses
  // such a URL with an error that shows it: only the last "@" of the text that could still be
  // the authority ends the user-info. That text ends at a line break or the next URL, and,
  // where a URL stands in a sentence, at white space. An "@" in a path or query is masked with
  // it: hiding too much is the safe side.
  constexpr std::string_view kRedacted = "[redacted]";
  std::string out;
  std::size_t next = 0;
  for (std::size_t scheme_end; (scheme_end = text.find("://", next)) != std::string_view::npos;) {
    const std::size_t authority = scheme_end + 3;
    std::size_t end = std::min({text.find_first_of(kLineBreaks, authority), text.find("://", authority), text.size()});
    if (!starts_a_value(text, scheme_end)) end = std::min(end, text.find_first_of(kBlanks, authority));
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(next, authority - next));
    if (at != std::string_view::npos) out.append(kRedacted);
    next = at != std::string_view::npos ? authority + at : authority;
  }
  out.append(text.substr(next));
  return out;
}

}  // namespace zarn::text
