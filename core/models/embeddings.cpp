/*
 * Maps the embeddings job payload and its result to JSON, with one table for each.
 */
#include "core/models/embeddings.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The array form may stop after `inputs`. A none `dimensions` is left out when written, which
// keeps "no length requested" distinct from a requested 0.
constexpr auto kEmbeddingsExecutionRequest = wire::record_with_min_length<EmbeddingsExecutionRequest>(
    "EmbeddingsExecutionRequest", 1,
    field("inputs", &EmbeddingsExecutionRequest::inputs),
    field("dimensions", &EmbeddingsExecutionRequest::dimensions, Written::OmitWhenNone, Read::NoneWhenAbsent));

constexpr auto kEmbeddingsExecutionResult = wire::record<EmbeddingsExecutionResult>(
    "EmbeddingsExecutionResult",
    field("embeddings", &EmbeddingsExecutionResult::embeddings));

}  // namespace

ZARN_WIRE_RECORD_IMPL(EmbeddingsExecutionRequest, kEmbeddingsExecutionRequest)
ZARN_WIRE_RECORD_IMPL(EmbeddingsExecutionResult, kEmbeddingsExecutionResult)

}  // namespace zarn::models
