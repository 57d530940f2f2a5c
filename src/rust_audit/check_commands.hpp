#pragma once
// The cargo checks an audit runs ("fmt", "clippy", "cargo_test", "cargo_check"): their argument
// lists from the job's cargo options, their time limits, and the limits and environment every
// check runs under. Running them is RustAuditSandbox::run_checks (sandbox.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"

namespace zarn::rust_audit {

// Bounds of a check's log: the stored artifact and the excerpt in the result.
inline constexpr std::size_t kCheckLogArtifactBytes = 262144;
inline constexpr std::size_t kCheckLogExcerptBytes = 12000;

struct RustCheckCommand {
  std::string name;
  std::string program;  // always "cargo"
  std::vector<std::string> args;
  std::uint64_t timeout_secs = 0;
  bool operator==(const RustCheckCommand&) const = default;
};

// The check of that name (names compared exactly), none for any other name.
std::optional<RustCheckCommand> check_command(std::string_view name, const models::RustAuditExecutionRequest& request);

// "cargo" and the arguments joined with single spaces, as results show a command.
std::string command_text(const RustCheckCommand& command);

// Why the cargo options can never reach cargo: a `package`, `features` entry or `test_filter`
// that cargo could read as an option of its own (it begins with "-") or that holds a control
// character; the text names the option. None when all are fine. The pipeline ends such a
// request before any check; running the checks anyway is an error.
std::optional<std::string> refused_cargo_option(const models::RustAuditCargoOptions& cargo);

// A result that no command produced: no exit code, no time, no log artifact.
models::RustAuditCommandResult unrun_check_result(std::string name, std::string command, std::string status,
                                                  std::string log_excerpt);

}  // namespace zarn::rust_audit
