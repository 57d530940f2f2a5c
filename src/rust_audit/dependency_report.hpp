#pragma once
// Which dependency files (Cargo.toml, Cargo.lock, at any depth) a unified diff touches and which
// dependency names its added manifest lines bring in. Read from the diff's text alone; the file
// hashes before and after the repairs are the sandbox's to fill.

#include <string_view>

#include "core/models/rust_audit_result.hpp"

namespace zarn::rust_audit {

// Never fails: text that is no diff gives an empty report.
models::RustAuditDependencyReport dependency_report_from_patch(std::string_view patch);

// "Cargo.toml" or "Cargo.lock", or a path ending in "/Cargo.toml" or "/Cargo.lock" (exact case).
bool is_dependency_file(std::string_view path);
bool is_manifest_file(std::string_view path);

}  // namespace zarn::rust_audit
