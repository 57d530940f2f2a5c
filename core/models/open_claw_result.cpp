/*
 * Maps the result of an OpenClaw turn, and the tool calls nested in it, to wire fields through two
 * tables that the closing macros bind to the header's codecs.
 */
#include "core/models/open_claw_result.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// Absent arguments read as none, and none is left out again when written; an empty string is a
// value and stays distinct from it.
constexpr auto kOpenClawToolExecutionResult = wire::record<OpenClawToolExecutionResult>(
    "OpenClawToolExecutionResult",
    field("id", &OpenClawToolExecutionResult::id),
    field("name", &OpenClawToolExecutionResult::name),
    field("arguments", &OpenClawToolExecutionResult::arguments, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("status", &OpenClawToolExecutionResult::status),
    field("output", &OpenClawToolExecutionResult::output));

// status has to be present: the member's initial Ready does not stand in for a missing one. An
// empty tool_outputs is left out and reads back as an empty list, so such a result still compares
// equal after a round trip.
constexpr auto kOpenClawExecutionResult = wire::record<OpenClawExecutionResult>(
    "OpenClawExecutionResult",
    field("content", &OpenClawExecutionResult::content),
    field("runtime_id", &OpenClawExecutionResult::runtime_id),
    field("status", &OpenClawExecutionResult::status),
    field("workspace_path", &OpenClawExecutionResult::workspace_path, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("tool_outputs", &OpenClawExecutionResult::tool_outputs, Written::OmitWhenEmpty, Read::DefaultWhenAbsent));

}  // namespace

ZARN_WIRE_RECORD_IMPL(OpenClawToolExecutionResult, kOpenClawToolExecutionResult)
ZARN_WIRE_RECORD_IMPL(OpenClawExecutionResult, kOpenClawExecutionResult)

}  // namespace zarn::models
