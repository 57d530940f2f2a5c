#pragma once
// The content of the status file: what the running agent knows about itself, for the
// operator and the doctor report. Written pretty, read back only by the doctor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/control_plane_records.hpp"
#include "core/models/diagnostics.hpp"
#include "core/models/node_description.hpp"
#include "core/models/operator_actions.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

// Of its optional keys only `node_fleet_id` and `diagnostics` are left out when none; the
// others are written as null so the file always shows them.
struct AgentStatusSnapshot {
  std::string installation_id;
  std::optional<std::string> node_id;  // none until the node has a session
  std::string node_name;
  std::string wallet_address;
  std::optional<std::string> node_fleet_id;
  NodeSoftwareInfo software;
  std::vector<std::string> control_planes;  // base URLs, configured and discovered
  std::optional<std::string> active_control_plane;
  std::vector<std::string> configured_certificate_pins;
  std::optional<UtcTime> last_control_plane_success_at;
  std::optional<UtcTime> last_control_plane_error_at;
  std::optional<std::string> last_control_plane_error;
  std::optional<std::uint16_t> last_control_plane_http_status;
  std::optional<ControlPlaneTlsObservation> last_observed_control_plane_tls;
  std::optional<NodeDiagnosticSnapshot> diagnostics;
  std::vector<NodeOperatorAction> pending_operator_actions;
  UtcTime updated_at;
  bool operator==(const AgentStatusSnapshot&) const = default;
};
ZARN_WIRE_RECORD(AgentStatusSnapshot);

}  // namespace zarn::models
