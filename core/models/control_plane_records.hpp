#pragma once
// What the agent learns from control-plane answers beyond their bodies: the leaf certificate
// seen on an answer (kept in the status file) and one entry of the replica list.

#include <optional>
#include <string>

#include "core/wire/codec.hpp"

namespace zarn::models {

// The leaf certificate of a successful control-plane answer.
struct ControlPlaneTlsObservation {
  std::string base_url;
  std::optional<std::string> subject;  // none when the certificate could not be parsed
  std::optional<std::string> sha256;   // lower-case hex of the DER bytes
  std::optional<UtcTime> not_after;    // none in the same cases as `subject`
  std::optional<bool> pin_matched;     // none when no pins are configured
  bool operator==(const ControlPlaneTlsObservation&) const = default;
};
ZARN_WIRE_RECORD(ControlPlaneTlsObservation);

// One element of the bare JSON array that GET /v1/control-plane/replicas answers.
struct ControlPlaneReplicaDiscoveryView {
  std::string advertise_url;
  bool operator==(const ControlPlaneReplicaDiscoveryView&) const = default;
};
ZARN_WIRE_RECORD(ControlPlaneReplicaDiscoveryView);

}  // namespace zarn::models
