#pragma once
// AgentError: the error of a control-plane answer with a failing status. Callers find it
// beneath their own context with find_cause<AgentError> and read `status` and `body` (the
// session-rejection and stale-report rules are written on these two fields).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace zarn::control_plane {

// The standard reason phrase of an HTTP status, "<unknown status code>" for one without.
std::string_view http_reason_phrase(std::uint16_t status);
// "503 Service Unavailable".
std::string http_status_text(std::uint16_t status);

// The most of an answer's body an AgentError keeps: its text reaches log lines and the status
// file, which a peer must not be able to flood.
inline constexpr std::size_t kMaxErrorBodyBytes = 4 * 1024;

class AgentError : public Error {
 public:
  // Shown as "request to {url} failed with {status} {reason}: {body}", the URL's user-info
  // masked and the body (valid UTF-8) cut to kMaxErrorBodyBytes on a character boundary;
  // `url()` keeps the URL as it was.
  AgentError(std::string url, std::uint16_t status, std::string_view body);

  const std::string& url() const noexcept { return url_; }
  std::uint16_t status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  std::string url_;
  std::uint16_t status_;
  std::string body_;
};

}  // namespace zarn::control_plane
