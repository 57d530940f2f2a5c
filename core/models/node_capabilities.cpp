/*
 * Lays out the wire form of the node's capability description. NodeCapabilities is the outer
 * record; it holds a list of per-model records and, when present, one record each for the Rust
 * audit and the OpenClaw runtime. Each nested type has a table of its own, so a change to its keys
 * is made there and not in the outer table. The macros at the end bind the tables to the types
 * declared in the header.
 */
#include "core/models/node_capabilities.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

// The three flags are independent and are written even when false, so a model that only makes
// embeddings says so outright: `chat` false, `embeddings` true, `tools` false.
constexpr auto kNodeModelExecutionCapabilities = wire::record<NodeModelExecutionCapabilities>(
    "NodeModelExecutionCapabilities",
    field("model", &NodeModelExecutionCapabilities::model),
    field("chat", &NodeModelExecutionCapabilities::chat),
    field("embeddings", &NodeModelExecutionCapabilities::embeddings),
    field("tools", &NodeModelExecutionCapabilities::tools));

// `work_root` and `disk_free_bytes` are uneven on purpose of their two options: writing keeps the
// key with null, while reading also accepts a missing key as none. Changing Written::Always to
// OmitWhenNone would make the keys vanish from the output. The two lists have no omission rule, so
// an empty one is written as an empty list.
constexpr auto kRustAuditNodeCapabilities = wire::record<RustAuditNodeCapabilities>(
    "RustAuditNodeCapabilities",
    field("enabled", &RustAuditNodeCapabilities::enabled),
    field("cargo", &RustAuditNodeCapabilities::cargo),
    field("rustc", &RustAuditNodeCapabilities::rustc),
    field("git", &RustAuditNodeCapabilities::git),
    field("tar", &RustAuditNodeCapabilities::tar),
    field("work_root", &RustAuditNodeCapabilities::work_root, Written::Always, Read::NoneWhenAbsent),
    field("trust_tier", &RustAuditNodeCapabilities::trust_tier),
    field("sandbox_isolation", &RustAuditNodeCapabilities::sandbox_isolation),
    field("network_isolation", &RustAuditNodeCapabilities::network_isolation),
    field("disk_free_bytes", &RustAuditNodeCapabilities::disk_free_bytes, Written::Always, Read::NoneWhenAbsent),
    field("supported_checks", &RustAuditNodeCapabilities::supported_checks),
    field("supported_cargo_cache_policies", &RustAuditNodeCapabilities::supported_cargo_cache_policies));

// `enabled`, `backend`, `network_profile` and `healthy` are written in every case, so a disabled
// runtime still states its backend and profile. The other settings are left out when unset, which
// differs from a limit of 0. `healthy` and `last_error` are separate fields, and this table does
// not tie them together.
constexpr auto kOpenClawRuntimeNodeCapabilities = wire::record<OpenClawRuntimeNodeCapabilities>(
    "OpenClawRuntimeNodeCapabilities",
    field("enabled", &OpenClawRuntimeNodeCapabilities::enabled),
    field("backend", &OpenClawRuntimeNodeCapabilities::backend),
    field("network_profile", &OpenClawRuntimeNodeCapabilities::network_profile),
    field("runtime_root", &OpenClawRuntimeNodeCapabilities::runtime_root, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("image_digest", &OpenClawRuntimeNodeCapabilities::image_digest, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("max_runtimes", &OpenClawRuntimeNodeCapabilities::max_runtimes, Written::OmitWhenNone,
          Read::NoneWhenAbsent),
    field("memory_mb", &OpenClawRuntimeNodeCapabilities::memory_mb, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("cpus", &OpenClawRuntimeNodeCapabilities::cpus, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("pids_limit", &OpenClawRuntimeNodeCapabilities::pids_limit, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("healthy", &OpenClawRuntimeNodeCapabilities::healthy),
    field("last_error", &OpenClawRuntimeNodeCapabilities::last_error, Written::OmitWhenNone, Read::NoneWhenAbsent));

// A missing `rust_audit` or `openclaw_runtime` means that the node gives no description of it,
// which differs from a record present with `enabled` false. `supported_models` and
// `model_execution_capabilities` are separate lists, and nothing here checks that they name the
// same models.
constexpr auto kNodeCapabilities = wire::record<NodeCapabilities>(
    "NodeCapabilities",
    field("ram_gb", &NodeCapabilities::ram_gb),
    field("cpu_cores", &NodeCapabilities::cpu_cores),
    field("supported_models", &NodeCapabilities::supported_models),
    field("max_concurrent_jobs", &NodeCapabilities::max_concurrent_jobs),
    field("model_execution_capabilities", &NodeCapabilities::model_execution_capabilities),
    field("rust_audit", &NodeCapabilities::rust_audit, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("openclaw_runtime", &NodeCapabilities::openclaw_runtime, Written::OmitWhenNone, Read::NoneWhenAbsent));

}  // namespace

// These pair each type declared in the header with its table above; a new record needs both the
// declaration and a line here.
ZARN_WIRE_RECORD_IMPL(NodeModelExecutionCapabilities, kNodeModelExecutionCapabilities)
ZARN_WIRE_RECORD_IMPL(RustAuditNodeCapabilities, kRustAuditNodeCapabilities)
ZARN_WIRE_RECORD_IMPL(OpenClawRuntimeNodeCapabilities, kOpenClawRuntimeNodeCapabilities)
ZARN_WIRE_RECORD_IMPL(NodeCapabilities, kNodeCapabilities)

}  // namespace zarn::models
