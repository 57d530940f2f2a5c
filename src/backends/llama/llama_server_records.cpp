/*
 * Maps the completion and tokenize structs to the JSON keys that llama-server uses, by pairing
 * each key with the member it fills. The table for a struct is handed to the macro at the end,
 * which ties it to the declaration in the header, so callers only use `wire::to_json` and
 * `wire::from_json`. The quoted keys are the server's protocol: a member can be renamed freely, a
 * key cannot.
 */
#include "src/backends/llama/llama_server_records.hpp"

#include "core/wire/schema.hpp"

namespace zarn::backends {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// `top_p`, `seed` and `id_slot` are left out of the JSON when they hold no value, so the server
// applies its own defaults for them. The other fields are written every time.
constexpr auto kLlamaServerCompletionRequest = wire::record<LlamaServerCompletionRequest>(
    "LlamaServerCompletionRequest",
    field("prompt", &LlamaServerCompletionRequest::prompt),
    field("n_predict", &LlamaServerCompletionRequest::n_predict),
    field("temperature", &LlamaServerCompletionRequest::temperature),
    field("top_p", &LlamaServerCompletionRequest::top_p, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("seed", &LlamaServerCompletionRequest::seed, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stop", &LlamaServerCompletionRequest::stop),
    field("stream", &LlamaServerCompletionRequest::stream),
    field("cache_prompt", &LlamaServerCompletionRequest::cache_prompt),
    field("id_slot", &LlamaServerCompletionRequest::id_slot, Written::OmitWhenNone, Read::NoneWhenAbsent));

// Every field may be absent: `{"content":"Hi"}` reads as a chunk with that text and no value for
// `stop` or `stopped_limit`.
constexpr auto kLlamaServerCompletionChunk = wire::record_with_min_length<LlamaServerCompletionChunk>(
    "LlamaServerCompletionChunk", 0,
    field("content", &LlamaServerCompletionChunk::content, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stop", &LlamaServerCompletionChunk::stop, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stopped_limit", &LlamaServerCompletionChunk::stopped_limit, Written::OmitWhenNone, Read::NoneWhenAbsent));

constexpr auto kLlamaServerTokenizeRequest = wire::record<LlamaServerTokenizeRequest>(
    "LlamaServerTokenizeRequest",
    field("content", &LlamaServerTokenizeRequest::content),
    field("add_special", &LlamaServerTokenizeRequest::add_special),
    field("parse_special", &LlamaServerTokenizeRequest::parse_special),
    field("with_pieces", &LlamaServerTokenizeRequest::with_pieces));

// The ids are read as plain integers, which fits only an answer to a request with `with_pieces`
// false.
constexpr auto kLlamaServerTokenizeAnswer = wire::record<LlamaServerTokenizeAnswer>(
    "LlamaServerTokenizeAnswer", field("tokens", &LlamaServerTokenizeAnswer::tokens));

}  // namespace

ZARN_WIRE_RECORD_IMPL(LlamaServerCompletionRequest, kLlamaServerCompletionRequest)
ZARN_WIRE_RECORD_IMPL(LlamaServerCompletionChunk, kLlamaServerCompletionChunk)
ZARN_WIRE_RECORD_IMPL(LlamaServerTokenizeRequest, kLlamaServerTokenizeRequest)
ZARN_WIRE_RECORD_IMPL(LlamaServerTokenizeAnswer, kLlamaServerTokenizeAnswer)

}  // namespace zarn::backends
