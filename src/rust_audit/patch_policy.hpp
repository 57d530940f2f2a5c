#pragma once
// The checks a diff passes before the sandbox applies it: every path it names must be safe and
// allowed, no file may become a symbolic link, and a repair patch may touch dependency files or
// the public API only where the job allows it. A second gate compares the policy's reading of
// the paths with git's own (`git apply --numstat -z --summary`), so that a patch that git would
// read differently from the policy is refused rather than applied.

#include <string_view>

#include "core/models/rust_audit_request.hpp"

namespace zarn::rust_audit {

// Throws Error "Rust patch contains symlink file modes, which are not allowed", "Rust patch does
// not contain any file paths", a sanitiser error, or "Rust patch is not allowed to edit {path}".
void validate_rust_patch_paths(std::string_view patch);

// Throws Error "repair patch modifies Cargo dependency files but allow_new_dependencies=false" or
// "repair patch changes public Rust API but allow_public_api_changes=false".
void validate_rust_repair_patch_policy(std::string_view patch, const models::RustAuditRepairOptions& options);

// A model's patch, to be applied or handed on: both checks above, and no change in git's binary
// form ("Rust patch holds a binary change, which a model's patch may not"), whose added lines
// the repair policy cannot read.
void validate_rust_model_patch(std::string_view patch, const models::RustAuditRepairOptions& options);

// A model's suggested patch: a unified diff ("suggested patch is not a unified diff" otherwise)
// that validate_rust_model_patch accepts.
void validate_rust_suggested_patch(std::string_view patch, const models::RustAuditRepairOptions& options);

// The second gate. `git_listing` is what `git apply --numstat -z --summary` printed for `patch`:
// every path git will write, delete, rename or copy must be allowed and must be one the policy
// read from the patch itself, and every path the policy read must be one git lists. Throws Error
// "Rust patch is not allowed to edit {path}", a sanitiser error, "git reads a path from the Rust
// patch that the policy did not: {path}" or "git leaves out a path that the Rust patch names:
// {path}".
void check_git_patch_paths(std::string_view patch, std::string_view git_listing);

}  // namespace zarn::rust_audit
