/*
 * Maps the structured job result and the finish reason to JSON, the first through a tagged variant
 * and the second through a string table.
 */
#include "core/models/execution_result.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {
namespace {

// There is no "prompt" tag, so a result of that kind cannot be read. A chat result with both
// members none is written as {"kind":"chat"}.
constexpr auto kInferenceExecutionResult = wire::tagged<InferenceExecutionResult>(
    "InferenceExecutionResult", "kind", &InferenceExecutionResult::value,
    wire::tag<ChatExecutionResult>("chat"), wire::tag<EmbeddingsExecutionResult>("embeddings"),
    wire::tag<Box<RustAuditExecutionResult>>("rust_audit"), wire::tag<OpenClawExecutionResult>("open_claw"));

// ToolCalls and FunctionCall stay separate values, sent as "tool_calls" and "function_call".
constexpr auto kInferenceFinishReason = wire::enumeration<InferenceFinishReason>("InferenceFinishReason", {
    {InferenceFinishReason::Stop, "Stop", "stop"},
    {InferenceFinishReason::Length, "Length", "length"},
    {InferenceFinishReason::ToolCalls, "ToolCalls", "tool_calls"},
    {InferenceFinishReason::ContentFilter, "ContentFilter", "content_filter"},
    {InferenceFinishReason::FunctionCall, "FunctionCall", "function_call"},
});

}  // namespace

ZARN_WIRE_TAGGED_IMPL(InferenceExecutionResult, kInferenceExecutionResult)
ZARN_WIRE_ENUM_IMPL(InferenceFinishReason, kInferenceFinishReason)

}  // namespace zarn::models
