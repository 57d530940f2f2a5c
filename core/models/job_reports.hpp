#pragma once
// The bodies of the reports the node makes on a claimed job (prepare, progress, and one of
// complete, fail or cancel) and the prepare answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/host_telemetry.hpp"
#include "core/models/node_inventory.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

// Body of the prepare report.
struct NodeJobPrepareRequest {
  Uuid claim_id;
  std::uint32_t tokens_in = 0;
  bool operator==(const NodeJobPrepareRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeJobPrepareRequest);

// Answer of the prepare report; its runtime deadline is the one the job's run is held to.
struct NodeJobPrepareResponse {
  Uuid claim_id;
  std::optional<UtcTime> prepare_accepted_at;
  std::optional<UtcTime> first_progress_deadline_at;
  std::optional<UtcTime> stall_deadline_at;
  std::optional<UtcTime> absolute_runtime_deadline_at;
  bool operator==(const NodeJobPrepareResponse&) const = default;
};
ZARN_WIRE_RECORD(NodeJobPrepareResponse);

enum class NodeJobPhase : std::uint8_t { Claimed, Prepared, Running, Completing };
ZARN_WIRE_ENUM(NodeJobPhase);

struct NodeProcessTelemetry {
  std::uint64_t cpu_time_ms = 0;
  float cpu_percent = 0;  // null when not finite
  std::uint64_t rss_bytes = 0;
  bool operator==(const NodeProcessTelemetry&) const = default;
};
ZARN_WIRE_RECORD(NodeProcessTelemetry);

// One piece of a streamed tool call.
struct NodeChatToolCallDelta {
  std::uint64_t index = 0;  // position of the call within the message
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
  bool operator==(const NodeChatToolCallDelta&) const = default;
};
ZARN_WIRE_RECORD(NodeChatToolCallDelta);

// Printed by its variant name in the program's own texts and the tool-failure artifact.
enum class NodeJobFailureClass : std::uint8_t {
  ProtocolMismatch,
  ParseError,
  ToolProtocolEmptyFinal,
  RepeatedToolCallLoop,
  RuntimeFailure,
  ProcessFailure,
  Timeout,
};
ZARN_WIRE_ENUM(NodeJobFailureClass);

// Body of the fail report.
struct NodeJobFailureRequest {
  Uuid claim_id;
  std::string error;  // cleaned and bounded by the job runner
  bool local_fault = false;  // the failure lies with the node rather than the request
  std::optional<NodeJobFailureClass> failure_class;
  bool operator==(const NodeJobFailureRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeJobFailureRequest);

// Body of the cancel report.
struct NodeJobCancelRequest {
  Uuid claim_id;
  bool operator==(const NodeJobCancelRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeJobCancelRequest);

}  // namespace zarn::models
