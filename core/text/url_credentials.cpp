#include "core/text/text.hpp"

#include <algorithm>

namespace zarn::text {

std::string mask_url_credentials(std::string_view text) {
  // The user-info may hold ";", ",", quotes, backslashes and more; only the last "@" of the
  // authority ends it. The authority itself ends at the path, query or fragment, or at white
  // space where a URL stands in a sentence.
  constexpr std::string_view kAuthorityEnd = "/?# \t\r\n\v\f";
  constexpr std::string_view kRedacted = "[redacted]";
  std::string out;
  std::size_t next = 0;
  for (std::size_t scheme_end; (scheme_end = text.find("://", next)) != std::string_view::npos;) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t end = std::min(text.find_first_of(kAuthorityEnd, authority), text.size());
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(next, authority - next));
    if (at != std::string_view::npos) out.append(kRedacted);
    next = at != std::string_view::npos ? authority + at : authority;
  }
  out.append(text.substr(next));
  return out;
}

}  // namespace zarn::text
