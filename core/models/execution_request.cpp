/*
 * Maps a job's request to JSON, choosing the payload type by the "kind" string.
 */
#include "core/models/execution_request.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {
namespace {

// The table has no fields because this kind carries no data of its own.
constexpr auto kPromptExecutionRequest = wire::record<PromptExecutionRequest>("PromptExecutionRequest");

// The tags follow the order of the variant's alternatives; keep both lists in step when adding a
// kind.
constexpr auto kInferenceExecutionRequest =
    wire::tagged<InferenceExecutionRequest>(
        "InferenceExecutionRequest", "kind", &InferenceExecutionRequest::value,
        wire::tag<PromptExecutionRequest>("prompt"), wire::tag<ChatExecutionRequest>("chat"),
        wire::tag<EmbeddingsExecutionRequest>("embeddings"), wire::tag<Box<RustAuditExecutionRequest>>("rust_audit"),
        wire::tag<Box<OpenClawExecutionRequest>>("open_claw"))
        .with_buffered_payload();

}  // namespace

ZARN_WIRE_RECORD_IMPL(PromptExecutionRequest, kPromptExecutionRequest)
ZARN_WIRE_TAGGED_IMPL(InferenceExecutionRequest, kInferenceExecutionRequest)

}  // namespace zarn::models
