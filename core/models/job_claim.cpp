#include "core/models/job_claim.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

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

}  // namespace

ZARN_WIRE_RECORD_IMPL(NodeClaimJobRequest, kNodeClaimJobRequest)
ZARN_WIRE_RECORD_IMPL(InferenceParameters, kInferenceParameters)

}  // namespace zarn::models
