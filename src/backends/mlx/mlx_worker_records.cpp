/*
 * Ties the request and event structs to their JSON keys through two constant tables, which the
 * macros at the end attach to the types for the codec. The quoted names are the line protocol
 * itself, so a member can be renamed freely but a key cannot.
 */
#include "src/backends/mlx/mlx_worker_records.hpp"

#include "core/wire/schema.hpp"

namespace zarn::backends {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// With top_p 0.9 and no seed, the line carries "top_p" and has no "seed" key at all, rather than a
// null.
constexpr auto kMlxWorkerGenerateRequest = wire::record<MlxWorkerGenerateRequest>(
    "MlxWorkerGenerateRequest",
    field("id", &MlxWorkerGenerateRequest::id),
    field("op", &MlxWorkerGenerateRequest::op),
    field("input", &MlxWorkerGenerateRequest::input),
    field("input_format", &MlxWorkerGenerateRequest::input_format),
    field("max_tokens", &MlxWorkerGenerateRequest::max_tokens),
    field("temperature", &MlxWorkerGenerateRequest::temperature),
    field("top_p", &MlxWorkerGenerateRequest::top_p, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("seed", &MlxWorkerGenerateRequest::seed, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stop", &MlxWorkerGenerateRequest::stop));

// Only text and error may be absent and then read as none; id and event have no such rule.
constexpr auto kMlxWorkerEvent = wire::record_with_min_length<MlxWorkerEvent>(
    "MlxWorkerEvent", 2,
    field("id", &MlxWorkerEvent::id),
    field("event", &MlxWorkerEvent::event),
    field("text", &MlxWorkerEvent::text, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("error", &MlxWorkerEvent::error, Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

ZARN_WIRE_RECORD_IMPL(MlxWorkerGenerateRequest, kMlxWorkerGenerateRequest)
ZARN_WIRE_RECORD_IMPL(MlxWorkerEvent, kMlxWorkerEvent)

}  // namespace zarn::backends
