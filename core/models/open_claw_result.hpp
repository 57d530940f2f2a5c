#pragma once
// The result of one OpenClaw session turn: the final answer, the runtime that ran it and the
// workspace tool calls run in its container.

#include <optional>
#include <string>
#include <vector>

#include "core/models/open_claw_runtime_status.hpp"
#include "core/types/uuid.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

struct OpenClawToolExecutionResult {
  std::string id;
  std::string name;
  std::optional<std::string> arguments;  // JSON text
  std::string status;                    // "complete" or "error"
  std::string output;
  bool operator==(const OpenClawToolExecutionResult&) const = default;
};
ZARN_WIRE_RECORD(OpenClawToolExecutionResult);

struct OpenClawExecutionResult {
  std::string content;
  Uuid runtime_id;
  OpenClawRuntimeStatus status = OpenClawRuntimeStatus::Ready;
  std::optional<std::string> workspace_path;
  std::vector<OpenClawToolExecutionResult> tool_outputs;  // left out when empty
  bool operator==(const OpenClawExecutionResult&) const = default;
};
ZARN_WIRE_RECORD(OpenClawExecutionResult);

}  // namespace zarn::models
