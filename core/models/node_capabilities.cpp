#include "core/models/node_capabilities.hpp"

#include "core/wire/schema.hpp"

namespace zarn::models {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

constexpr auto kNodeModelExecutionCapabilities = wire::record<NodeModelExecutionCapabilities>(
    "NodeModelExecutionCapabilities",
    field("model", &NodeModelExecutionCapabilities::model),
    field("chat", &NodeModelExecutionCapabilities::chat),
    field("embeddings", &NodeModelExecutionCapabilities::embeddings),
    field("tools", &NodeModelExecutionCapabilities::tools));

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

}  // namespace

ZARN_WIRE_RECORD_IMPL(NodeModelExecutionCapabilities, kNodeModelExecutionCapabilities)
ZARN_WIRE_RECORD_IMPL(RustAuditNodeCapabilities, kRustAuditNodeCapabilities)

}  // namespace zarn::models
