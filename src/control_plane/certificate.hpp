#pragma once
// Reading what the operator is shown of a server certificate: subject line and expiry.

#include <span>
#include <string>

#include "core/types/utc_time.hpp"

namespace zarn::control_plane {

struct CertificateMetadata {
  // Relative names in certificate order joined by ", ", attributes of one name by " + ",
  // each as short name "=" value, e.g. "CN=api, O=Example Org, C=US".
  std::string subject;
  UtcTime not_after;  // whole seconds
};

// Throws zarn::Error "failed to parse X.509 certificate: {}" or "certificate expiry timestamp
// is out of range".
CertificateMetadata parse_der_certificate_metadata(std::span<const unsigned char> der);

}  // namespace zarn::control_plane
