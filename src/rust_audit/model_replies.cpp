/*
 * Maps the two reply structs to JSON through constant field tables, which the macros at the end
 * bind to the types so that wire::from_json can read them.
 */
#include "src/rust_audit/model_replies.hpp"

#include "core/wire/schema.hpp"

namespace zarn::rust_audit {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The keys must match those the worker prompt asks for. A missing patch or confidence stays none,
// which lets the parser supply its own default confidence.
constexpr auto kRustWorkerTriageJson = wire::record_with_min_length<RustWorkerTriageJson>(
    "RustWorkerTriageJson", 0,
    field("diagnosis", &RustWorkerTriageJson::diagnosis, Written::Always, Read::DefaultWhenAbsent),
    field("patch", &RustWorkerTriageJson::patch, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("confidence", &RustWorkerTriageJson::confidence, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("findings", &RustWorkerTriageJson::findings, Written::Always, Read::DefaultWhenAbsent));

// Missing texts and lists become empty ones, and the parser then replaces an empty approval, risk
// or summary.
constexpr auto kRustReviewerJson = wire::record_with_min_length<RustReviewerJson>(
    "RustReviewerJson", 0,
    field("approval", &RustReviewerJson::approval, Written::Always, Read::DefaultWhenAbsent),
    field("risk", &RustReviewerJson::risk, Written::Always, Read::DefaultWhenAbsent),
    field("summary", &RustReviewerJson::summary, Written::Always, Read::DefaultWhenAbsent),
    field("required_changes", &RustReviewerJson::required_changes, Written::Always, Read::DefaultWhenAbsent),
    field("suggested_tests", &RustReviewerJson::suggested_tests, Written::Always, Read::DefaultWhenAbsent),
    field("confidence", &RustReviewerJson::confidence, Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

// Placed outside the unnamed namespace, to match the declarations in the header.
ZARN_WIRE_RECORD_IMPL(RustWorkerTriageJson, kRustWorkerTriageJson)
ZARN_WIRE_RECORD_IMPL(RustReviewerJson, kRustReviewerJson)

}  // namespace zarn::rust_audit
