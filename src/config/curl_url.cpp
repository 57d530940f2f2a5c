/*
 * Hands a URL to libcurl's own parser and copies out the scheme and host it found, or its message
 * when it refuses the text. Two small deleters return the handle and the extracted strings to
 * libcurl on every way out. A separate check compares a host with the loopback names.
 */
#include "src/config/curl_url.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/text/text.hpp"

namespace zarn::config {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct PartDeleter {
  void operator()(char* part) const { curl_free(part); }
};

std::string part_of(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  // A part the URL lacks comes back as an error code and reads as an empty string here.
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  const std::unique_ptr<char, PartDeleter> part(raw);
  return part.get();
}

}  // namespace

CurlUrlParse parse_curl_url(std::string_view url) {
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return {.url = std::nullopt, .refusal = "out of memory"};
  // libcurl reads a C string: a NUL inside the text would cut the URL short unseen.
  if (url.find('\0') != std::string_view::npos) return {.url = std::nullopt, .refusal = "the URL holds a NUL byte"};
  const std::string text(url);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return {.url = std::nullopt, .refusal = curl_url_strerror(code)};
  }
  return {.url = CurlUrl{.scheme = text::ascii_lowercase(part_of(handle.get(), CURLUPART_SCHEME)),
                         .host = part_of(handle.get(), CURLUPART_HOST)},
          .refusal = {}};
}

bool is_loopback_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  // Brackets come off after the dots, so "[::1]." shrinks to "[::1]" and then "::1". The size test
  // keeps front() and back() off an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string name = text::ascii_lowercase(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

}  // namespace zarn::config
