#pragma once
// The bodies of the reports the node makes on a claimed job (prepare, progress, and one of
// complete, fail or cancel) and the prepare answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/execution_result.hpp"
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

// Chat output produced since the previous progress report.
struct NodeChatProgressDelta {
  std::optional<ChatRole> role;
  std::optional<std::string> content;  // an empty text is still written
  std::vector<NodeChatToolCallDelta> tool_calls;
  bool operator==(const NodeChatProgressDelta&) const = default;
};
ZARN_WIRE_RECORD(NodeChatProgressDelta);

// Body of a progress report.
struct NodeJobProgressRequest {
  Uuid claim_id;
  NodeJobPhase phase = NodeJobPhase::Claimed;
  std::uint64_t progress_seq = 0;  // one more per report of the job
  std::uint64_t output_bytes = 0;  // visible output so far
  std::string output_hash_chain;   // lower-case hex SHA-256 of the visible output so far
  NodeProcessTelemetry process;
  NodeHostTelemetry host;
  std::optional<NodeModelCacheState> model_cache_state;
  std::optional<bool> kv_cache_hit;
  std::optional<std::string> prefix_cache_key;
  std::optional<std::uint32_t> slot_id;  // slot of the resident model server
  std::optional<NodeChatProgressDelta> chat_delta;
  bool operator==(const NodeJobProgressRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeJobProgressRequest);

// Body of the complete report.
struct NodeJobCompletionRequest {
  Uuid claim_id;
  std::uint32_t tokens_in = 0;
  std::string output;  // as cleaned by the job runner
  std::uint32_t tokens_out = 0;
  std::uint64_t duration_ms = 0;
  InferenceFinishReason finish_reason = InferenceFinishReason::Stop;
  std::optional<InferenceExecutionResult> execution_result;
  bool operator==(const NodeJobCompletionRequest&) const = default;
};
ZARN_WIRE_RECORD(NodeJobCompletionRequest);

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
