#pragma once
// URLs as libcurl reads them. Every transfer of the agent is made by libcurl, so what a URL
// names (its scheme, its host) is decided by libcurl's own parser and no other: two parsers
// that disagree on where a host ends let a URL pass a check for one host and reach another.

#include <optional>
#include <string>
#include <string_view>

namespace zarn::config {

struct CurlUrl {
  std::string scheme;  // lower case
  std::string host;    // as libcurl connects to it: IPv6 in brackets, empty when there is none
};

// The URL's scheme and host, or why libcurl refuses the URL (its own message, which never
// repeats the URL: it may hold a password).
struct CurlUrlParse {
  std::optional<CurlUrl> url;
  std::string refusal;
};
CurlUrlParse parse_curl_url(std::string_view url);

// "localhost", "127.0.0.1" or "::1", in any case, bracketed or not, with trailing dots: the
// names a plain-http control plane may have.
bool is_loopback_host(std::string_view host);

}  // namespace zarn::config
