#pragma once
// The structured result of a finished job, sent in its `complete` report: a variant record
// tagged by "kind" (written first) with the payload's members beside it, and why generation
// stopped.

#include <variant>

#include "core/models/chat_result.hpp"
#include "core/models/embeddings.hpp"
#include "core/models/open_claw_result.hpp"
#include "core/models/rust_audit_result.hpp"
#include "core/types/box.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

struct InferenceExecutionResult {
  // Kinds "chat", "embeddings", "rust_audit", "open_claw"; a prompt job has no structured result.
  std::variant<ChatExecutionResult, EmbeddingsExecutionResult, Box<RustAuditExecutionResult>,
               OpenClawExecutionResult>
      value;
  bool operator==(const InferenceExecutionResult&) const = default;
};
ZARN_WIRE_RECORD(InferenceExecutionResult);

enum class InferenceFinishReason { Stop, Length, ToolCalls, ContentFilter, FunctionCall };
ZARN_WIRE_ENUM(InferenceFinishReason);

}  // namespace zarn::models
