/*
 * Tables for the job claim exchange: the node's request, the answer, and the job inside it with
 * its sampling parameters. In the array form values are found by position, so the minimum lengths
 * must follow the field lists. The 3 for the parameters counts top_p, which holds its place
 * between temperature and max_tokens though it is optional. Likewise, a field inserted before
 * "parameters" in the job would raise its 23 to 24.
 */
#include "core/models/job_claim.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// Writing and reading differ on purpose for the wait time: Written::Always keeps the key even when
// none, while reading also accepts its absence. A default request is written with max_jobs 1 and
// wait_timeout_secs null.
constexpr auto kNodeClaimJobRequest = wire::record<NodeClaimJobRequest>(
    "NodeClaimJobRequest",
    field("max_jobs", &NodeClaimJobRequest::max_jobs),
    field("wait_timeout_secs", &NodeClaimJobRequest::wait_timeout_secs, Written::Always, Read::NoneWhenAbsent));

// The array form may end after `max_tokens`.
constexpr auto kInferenceParameters = wire::record_with_min_length<InferenceParameters>(
    "InferenceParameters", 3,
    field("temperature", &InferenceParameters::temperature),
    field("top_p", &InferenceParameters::top_p, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("max_tokens", &InferenceParameters::max_tokens),
    field("seed", &InferenceParameters::seed, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("stop_sequences", &InferenceParameters::stop_sequences, Written::OmitWhenNone, Read::NoneWhenAbsent));

// The array form may leave out `execution` only: `parameters`, the last required value, is 23rd.
constexpr auto kNodeJob = wire::record_with_min_length<NodeJob>(
    "NodeJob", 23,
    field("request_id", &NodeJob::request_id),
    field("claim_id", &NodeJob::claim_id),
    field("claim_started_at", &NodeJob::claim_started_at, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("prepare_deadline_at", &NodeJob::prepare_deadline_at, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("first_progress_deadline_at", &NodeJob::first_progress_deadline_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("stall_deadline_at", &NodeJob::stall_deadline_at, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("absolute_runtime_deadline_at", &NodeJob::absolute_runtime_deadline_at, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("user_id", &NodeJob::user_id),
    field("model", &NodeJob::model),
    field("prompt", &NodeJob::prompt),
    field("prompt_tokens_in", &NodeJob::prompt_tokens_in, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("prefix_cache_key", &NodeJob::prefix_cache_key, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("prompt_cache_key", &NodeJob::prompt_cache_key, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("prefill_warm", &NodeJob::prefill_warm, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("prefill_queue_policy", &NodeJob::prefill_queue_policy, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("approximate_tokens_ok", &NodeJob::approximate_tokens_ok, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("kv_cache_policy", &NodeJob::kv_cache_policy, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("resident_hot_load", &NodeJob::resident_hot_load, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("microbatch_window_ms", &NodeJob::microbatch_window_ms, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("adaptive_speculative_decoding", &NodeJob::adaptive_speculative_decoding, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("speculative_prepare_execution", &NodeJob::speculative_prepare_execution, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("hot_slot_count", &NodeJob::hot_slot_count, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("parameters", &NodeJob::parameters),
    field("execution", &NodeJob::execution, Written::OmitWhenNone, Read::NoneWhenAbsent));

// An answer without a job is written as an empty object, and an empty object reads back as none,
// so an idle poll is an ordinary result and not a read error. When a job is present it must be
// complete: a missing required key such as "claim_id" fails the read.
constexpr auto kNodeClaimJobResponse = wire::record<NodeClaimJobResponse>(
    "NodeClaimJobResponse",
    field("job", &NodeClaimJobResponse::job, Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

// Binds the four tables to the types the header declares. The payload type behind "execution" is
// not among them, as it comes with the execution request header.
ZARN_WIRE_RECORD_IMPL(NodeClaimJobRequest, kNodeClaimJobRequest)
ZARN_WIRE_RECORD_IMPL(InferenceParameters, kInferenceParameters)
ZARN_WIRE_RECORD_IMPL(NodeJob, kNodeJob)
ZARN_WIRE_RECORD_IMPL(NodeClaimJobResponse, kNodeClaimJobResponse)

}  // namespace zarn::models
