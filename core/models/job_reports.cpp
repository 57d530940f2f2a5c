/*
 * Describes the wire form of the job report bodies and their enumerations as constant tables. A
 * record table pairs each key with the member that holds its value and, where needed, says when
 * the key is left out and what a missing key reads as. An enumeration table pairs each value with
 * its names. The tables are private to this translation unit, and the macros at the end bind each
 * one to its type. Records also have an array form, so the order of the fields matters as well as
 * their keys.
 */
#include "core/models/job_reports.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// Neither field names a rule for leaving it out, so a token count of 0 is still written.
constexpr auto kNodeJobPrepareRequest = wire::record<NodeJobPrepareRequest>(
    "NodeJobPrepareRequest",
    field("claim_id", &NodeJobPrepareRequest::claim_id),
    field("tokens_in", &NodeJobPrepareRequest::tokens_in));

// The array form may end after `claim_id`.
constexpr auto kNodeJobPrepareResponse = wire::record_with_min_length<NodeJobPrepareResponse>(
    "NodeJobPrepareResponse", 1,
    field("claim_id", &NodeJobPrepareResponse::claim_id),
    field("prepare_accepted_at", &NodeJobPrepareResponse::prepare_accepted_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("first_progress_deadline_at", &NodeJobPrepareResponse::first_progress_deadline_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("stall_deadline_at", &NodeJobPrepareResponse::stall_deadline_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("absolute_runtime_deadline_at", &NodeJobPrepareResponse::absolute_runtime_deadline_at,
          Written::OmitWhenNone, Read::NoneWhenAbsent));

// Each row gives the enumerator, its variant name and its wire text: Running is "Running" in the
// program's own texts and "running" on the wire. A new enumerator needs a row here as well as its
// declaration.
constexpr auto kNodeJobPhase = wire::enumeration<NodeJobPhase>("NodeJobPhase", {
    {NodeJobPhase::Claimed, "Claimed", "claimed"},
    {NodeJobPhase::Prepared, "Prepared", "prepared"},
    {NodeJobPhase::Running, "Running", "running"},
    {NodeJobPhase::Completing, "Completing", "completing"},
});

// No field has an omission rule, so a CPU percentage that is not finite keeps its key and has null
// as its value.
constexpr auto kNodeProcessTelemetry = wire::record<NodeProcessTelemetry>(
    "NodeProcessTelemetry",
    field("cpu_time_ms", &NodeProcessTelemetry::cpu_time_ms),
    field("cpu_percent", &NodeProcessTelemetry::cpu_percent),
    field("rss_bytes", &NodeProcessTelemetry::rss_bytes));

// Only `index` is present in every piece, because it tells which call the piece belongs to. A
// piece that carries nothing but more argument text for the first call has just `index` 0 and
// `arguments`; `id` and `name` are left out rather than written as null.
constexpr auto kNodeChatToolCallDelta = wire::record<NodeChatToolCallDelta>(
    "NodeChatToolCallDelta",
    field("index", &NodeChatToolCallDelta::index),
    field("id", &NodeChatToolCallDelta::id, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("name", &NodeChatToolCallDelta::name, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("arguments", &NodeChatToolCallDelta::arguments, Written::OmitWhenNone, Read::NoneWhenAbsent));

// `tool_calls` is a plain vector, so its rule is about emptiness: an empty list is left out, and a
// missing key reads back as an empty list. `role` and `content` are optionals, where only the
// absence of a value drops the key. A delta with no role, no content and no calls therefore has no
// keys at all.
constexpr auto kNodeChatProgressDelta = wire::record<NodeChatProgressDelta>(
    "NodeChatProgressDelta",
    field("role", &NodeChatProgressDelta::role, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("content", &NodeChatProgressDelta::content, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("tool_calls", &NodeChatProgressDelta::tool_calls, Written::OmitWhenEmpty, Read::DefaultWhenAbsent));

// The fields up to `host` are part of every report; the five after it are left out when they hold
// no value. For `kv_cache_hit` this keeps three cases apart: a missing key means not known, while
// false is written out as a real answer. `process`, `host` and `chat_delta` are nested records
// laid out by their own tables.
constexpr auto kNodeJobProgressRequest = wire::record<NodeJobProgressRequest>(
    "NodeJobProgressRequest",
    field("claim_id", &NodeJobProgressRequest::claim_id),
    field("phase", &NodeJobProgressRequest::phase),
    field("progress_seq", &NodeJobProgressRequest::progress_seq),
    field("output_bytes", &NodeJobProgressRequest::output_bytes),
    field("output_hash_chain", &NodeJobProgressRequest::output_hash_chain),
    field("process", &NodeJobProgressRequest::process),
    field("host", &NodeJobProgressRequest::host),
    field("model_cache_state", &NodeJobProgressRequest::model_cache_state, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("kv_cache_hit", &NodeJobProgressRequest::kv_cache_hit, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("prefix_cache_key", &NodeJobProgressRequest::prefix_cache_key, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("slot_id", &NodeJobProgressRequest::slot_id, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("chat_delta", &NodeJobProgressRequest::chat_delta, Written::OmitWhenNone, Read::NoneWhenAbsent));

// An empty `output` is still written as an empty text. Only `execution_result` may be missing, and
// it then reads back as none.
constexpr auto kNodeJobCompletionRequest = wire::record<NodeJobCompletionRequest>(
    "NodeJobCompletionRequest",
    field("claim_id", &NodeJobCompletionRequest::claim_id),
    field("tokens_in", &NodeJobCompletionRequest::tokens_in),
    field("output", &NodeJobCompletionRequest::output),
    field("tokens_out", &NodeJobCompletionRequest::tokens_out),
    field("duration_ms", &NodeJobCompletionRequest::duration_ms),
    field("finish_reason", &NodeJobCompletionRequest::finish_reason),
    field("execution_result", &NodeJobCompletionRequest::execution_result, Written::OmitWhenNone,
          Read::NoneWhenAbsent));

// These wire texts are what `failure_class` carries in the fail report. An error text containing
// "exit status 1" is classed as ProcessFailure and so is reported as "process_failure".
// classify_runtime_failure yields only the last three rows; the first four have to be set by
// whoever builds the failure.
constexpr auto kNodeJobFailureClass = wire::enumeration<NodeJobFailureClass>("NodeJobFailureClass", {
    {NodeJobFailureClass::ProtocolMismatch, "ProtocolMismatch", "protocol_mismatch"},
    {NodeJobFailureClass::ParseError, "ParseError", "parse_error"},
    {NodeJobFailureClass::ToolProtocolEmptyFinal, "ToolProtocolEmptyFinal", "tool_protocol_empty_final"},
    {NodeJobFailureClass::RepeatedToolCallLoop, "RepeatedToolCallLoop", "repeated_tool_call_loop"},
    {NodeJobFailureClass::RuntimeFailure, "RuntimeFailure", "runtime_failure"},
    {NodeJobFailureClass::ProcessFailure, "ProcessFailure", "process_failure"},
    {NodeJobFailureClass::Timeout, "Timeout", "timeout"},
});

// `local_fault` and `failure_class` are written independently, and nothing here derives one from
// the other. Whoever fills the request has to keep them in step: by is_local_failure_class,
// Timeout goes with true and ParseError with false. A missing class reads back as none, not as
// RuntimeFailure.
constexpr auto kNodeJobFailureRequest = wire::record<NodeJobFailureRequest>(
    "NodeJobFailureRequest",
    field("claim_id", &NodeJobFailureRequest::claim_id),
    field("error", &NodeJobFailureRequest::error),
    field("local_fault", &NodeJobFailureRequest::local_fault),
    field("failure_class", &NodeJobFailureRequest::failure_class, Written::OmitWhenNone, Read::NoneWhenAbsent));

constexpr auto kNodeJobCancelRequest =
    wire::record<NodeJobCancelRequest>("NodeJobCancelRequest", field("claim_id", &NodeJobCancelRequest::claim_id));

}  // namespace

// Each line matches a ZARN_WIRE_RECORD or ZARN_WIRE_ENUM declaration in the header and must name
// the table of that same type. The lines stand outside the unnamed namespace because they
// implement what the header declares in zarn::models.
ZARN_WIRE_RECORD_IMPL(NodeJobPrepareRequest, kNodeJobPrepareRequest)
ZARN_WIRE_RECORD_IMPL(NodeJobPrepareResponse, kNodeJobPrepareResponse)
ZARN_WIRE_ENUM_IMPL(NodeJobPhase, kNodeJobPhase)
ZARN_WIRE_RECORD_IMPL(NodeProcessTelemetry, kNodeProcessTelemetry)
ZARN_WIRE_RECORD_IMPL(NodeChatToolCallDelta, kNodeChatToolCallDelta)
ZARN_WIRE_RECORD_IMPL(NodeChatProgressDelta, kNodeChatProgressDelta)
ZARN_WIRE_RECORD_IMPL(NodeJobProgressRequest, kNodeJobProgressRequest)
ZARN_WIRE_RECORD_IMPL(NodeJobCompletionRequest, kNodeJobCompletionRequest)
ZARN_WIRE_ENUM_IMPL(NodeJobFailureClass, kNodeJobFailureClass)
ZARN_WIRE_RECORD_IMPL(NodeJobFailureRequest, kNodeJobFailureRequest)
ZARN_WIRE_RECORD_IMPL(NodeJobCancelRequest, kNodeJobCancelRequest)

}  // namespace zarn::models
