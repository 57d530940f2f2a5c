#pragma once
// A sandbox under a private temporary work root, with the agent variables a test chooses.

#include <map>
#include <string>

#include "src/config/environment.hpp"
#include "src/rust_audit/sandbox.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::rust_audit::testing {

inline config::Environment environment_with_work_root(const test_support::TempDir& dir,
                                                      config::Environment::Variables variables = {}) {
  variables.emplace("ZARN_RUST_AUDIT_WORK_ROOT", (dir / "work").string());
  return config::Environment::fixed(std::move(variables));
}

struct SandboxRig {
  explicit SandboxRig(config::Environment::Variables variables = {})
      : sandbox(RustAuditSandbox::create(environment_with_work_root(dir, std::move(variables)), dir / "unused")) {}

  // Writes a file of the work tree.
  void write(const std::string& relative, std::string_view content) const {
    test_support::write_file(sandbox.root() / relative, content);
  }

  test_support::PrivateTempDir dir;
  RustAuditSandbox sandbox;
};

}  // namespace zarn::rust_audit::testing
