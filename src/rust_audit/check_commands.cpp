// The cargo checks and how one runs inside the sandbox.

#include "src/rust_audit/check_commands.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "core/types/saturating.hpp"
#include "src/async/process_run.hpp"
#include "src/async/time.hpp"
#include "src/rust_audit/sandbox.hpp"
#include "src/rust_audit/toolchain_file.hpp"
#include "src/rust_audit/workspace_files.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A check that can be asked for by name. The default timeout holds only when the request sets none
// of its own.
struct CheckKind {
  std::string_view name;
  std::uint64_t default_timeout_secs;
};
constexpr CheckKind kChecks[] = {{"fmt", 60}, {"clippy", 900}, {"cargo_test", 900}, {"cargo_check", 600}};

// Each stream keeps a little more than the log can hold, so that a character cut at the capture
// boundary is still decoded whole before the log is cut on a character boundary.
constexpr std::size_t kCaptureBytes = kCheckLogArtifactBytes + 4;

// The cargo options that clippy, test and check share. Each option and its value are separate
// arguments; the features are joined into one value, so "a" and "b" become "--features", "a,b".
std::vector<std::string> common_args(const models::RustAuditExecutionRequest& request) {
  const auto& cargo = request.cargo;
  std::vector<std::string> args;
  if (cargo.workspace) args.emplace_back("--workspace");
  if (cargo.package) {
    args.emplace_back("--package");
    args.push_back(*cargo.package);
  }
  if (!cargo.features.empty()) {
    args.emplace_back("--features");
    args.push_back(fmt::format("{}", fmt::join(cargo.features, ",")));
  }
  if (cargo.no_default_features) args.emplace_back("--no-default-features");
  if (request.options.cargo_locked) args.emplace_back("--locked");
  return args;
}

// Control characters: C0, DEL and C1 (U+0080 to U+009F).
bool holds_control_character(std::string_view value) {
  // Steps by whole characters, not bytes: U+00C0 is stored as C3 80, and its second byte alone
  // would look like a C1 control character.
  for (std::size_t at = 0; at < value.size();) {
    const auto [code, length] = json::utf8::decode(value.substr(at));
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return true;
    at += length;
  }
  return false;
}

// An empty value passes both tests.
bool unsafe_cargo_value(std::string_view value) { return value.starts_with('-') || holds_control_character(value); }

std::string decode_lossy(const async::CapturedOutput& output) { return json::utf8::to_valid_lossy(output.bytes); }

// What the child process gets: nothing of the agent's environment but these.
asio::awaitable<std::map<std::string, std::optional<std::string>>> check_environment(
    const RustAuditSandbox& sandbox, const config::Environment& env, std::optional<std::string> toolchain,
    bool offline, std::string cargo_cache_policy) {
  // HOME and the build output lie under the sandbox root, apart from the agent's own. CARGO_HOME
  // follows the cache policy. Without a toolchain RUSTUP_TOOLCHAIN is left out, and the choice
  // falls to whatever cargo the PATH leads to.
  std::map<std::string, std::optional<std::string>> variables;
  if (auto path = env.raw("PATH")) variables["PATH"] = std::move(*path);
  variables["HOME"] = (sandbox.root() / ".home").string();
  const std::optional<fs::path> rustup_home = co_await sandbox.rustup_home_for_sandbox();
  if (rustup_home) variables["RUSTUP_HOME"] = rustup_home->string();
  if (toolchain) variables["RUSTUP_TOOLCHAIN"] = std::move(*toolchain);
  const fs::path cargo_home = co_await sandbox.cargo_home_for_policy(std::move(cargo_cache_policy));
  variables["CARGO_HOME"] = cargo_home.string();
  // The variable takes precedence over a target folder set in the repository's own cargo
  // configuration, so build output lands here either way.
  variables["CARGO_TARGET_DIR"] = (sandbox.root() / "target").string();
  variables["RUST_BACKTRACE"] = "0";
  if (offline) variables["CARGO_NET_OFFLINE"] = "true";
  co_return variables;
}

std::vector<async::ResourceLimit> check_limits(const RustCheckCommand& command, const config::Environment& env) {
  // CPU seconds, ten more than the command's timeout: 900 gives 910. The kernel counts them for
  // each process over all its threads, apart from the wall-clock limit that run_sandbox_command
  // sets. The saturating sum keeps a huge timeout from wrapping round to a tiny limit.
  std::vector<async::ResourceLimit> limits{{RLIMIT_CPU, saturating_add(command.timeout_secs, 10)}};
  // The two limits below are set only when their variable gives a number. RLIMIT_AS bounds a
  // process's address space, not the memory it really uses; RLIMIT_FSIZE bounds each file written,
  // not their total.
  if (auto bytes = config::parse_optional_env_u64("ZARN_RUST_AUDIT_MEMORY_LIMIT_BYTES", env)) {
    limits.push_back({RLIMIT_AS, *bytes});
  }
  if (auto bytes = config::parse_optional_env_u64("ZARN_RUST_AUDIT_FILE_SIZE_LIMIT_BYTES", env)) {
    limits.push_back({RLIMIT_FSIZE, *bytes});
  }
  return limits;
}

// Measured on the steady clock, so a change of the system time does not distort a duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// How long rustup may take to name its default toolchain or find an installed one.
constexpr std::chrono::seconds kToolchainQueryLimit{60};
// A toolchain file is a few lines; a longer one is cut before it is read.
constexpr std::size_t kToolchainFileBytes = 64 * 1024;

}  // namespace

// Builds the command line for a check's name, or none for a name that is not in kChecks;
// run_checks reports that as a failed check. A timeout in the request replaces the default of
// whichever check is asked for, the format check included.
std::optional<RustCheckCommand> check_command(std::string_view name, const models::RustAuditExecutionRequest& request) {
  const auto* kind = std::find_if(std::begin(kChecks), std::end(kChecks),
                                  [&](const CheckKind& check) { return check.name == name; });
  if (kind == std::end(kChecks)) return std::nullopt;
  RustCheckCommand command{.name = std::string(name),
                           .program = "cargo",
                           .timeout_secs = request.cargo.timeout_seconds.value_or(kind->default_timeout_secs)};
  auto& args = command.args;
  // Returns before the shared options are added: the format check ignores the request's workspace,
  // package, features and lock options.
  if (name == "fmt") {
    args = {"fmt", "--check"};
    return command;
  }
  args.emplace_back(name == "clippy" ? "clippy" : name == "cargo_test" ? "test" : "check");
  for (auto& arg : common_args(request)) args.push_back(std::move(arg));
  // Has to follow the shared options, since cargo hands everything after "--" on to the compiler.
  // With a workspace and features "a" and "b" the line reads "cargo clippy --workspace --features
  // a,b -- -D warnings", where any warning fails the check.
  if (name == "clippy") args.insert(args.end(), {"--", "-D", "warnings"});
  // The filter is a bare argument without an option name before it, so one that began with "-"
  // would be read as an option; refused_cargo_option rejects such a value before run_checks gets
  // here.
  if (name == "cargo_test" && request.cargo.test_filter) args.push_back(*request.cargo.test_filter);
  return command;
}

// For the report only: the arguments are joined by spaces without quoting, so one that holds a
// space looks like two. The process is started from the argument list itself.
std::string command_text(const RustCheckCommand& command) {
  return fmt::format("{} {}", command.program, fmt::join(command.args, " "));
}

// A result for a check that started no process: exit code, log artifact and duration are left
// unset here.
models::RustAuditCommandResult unrun_check_result(std::string name, std::string command, std::string status,
                                                  std::string log_excerpt) {
  return models::RustAuditCommandResult{.name = std::move(name),
                                        .command = std::move(command),
                                        .status = std::move(status),
                                        .log_excerpt = std::move(log_excerpt)};
}

// Names the first refused option in the order package, features, test filter, even when several
// are bad. The message gives the option's name and not its value.
std::optional<std::string> refused_cargo_option(const models::RustAuditCargoOptions& cargo) {
  std::optional<std::string_view> refused;
  if (cargo.package && unsafe_cargo_value(*cargo.package)) {
    refused = "package";
  } else if (std::any_of(cargo.features.begin(), cargo.features.end(), unsafe_cargo_value)) {
    refused = "features";
  } else if (cargo.test_filter && unsafe_cargo_value(*cargo.test_filter)) {
    refused = "test_filter";
  }
  if (!refused) return std::nullopt;
  return fmt::format("Rust audit refused the cargo option {}: a value may not begin with \"-\" or hold control "
                     "characters, since cargo would read it as an option of its own.",
                     *refused);
}

// Runs the requested checks one after the other and returns their results in that order. A failed
// check does not keep the next from running; only a stop ends the list early.
asio::awaitable<std::vector<models::RustAuditCommandResult>> RustAuditSandbox::run_checks(
    const models::RustAuditExecutionRequest& request, AuditStopSignal& stop) {
  // Comes before any file or process work and ends the run with an error, not with a failed check.
  if (auto refused = refused_cargo_option(request.cargo)) throw Error(std::move(*refused));
  std::vector<models::RustAuditCommandResult> results;
  // The root is captured by value because a call left behind after a stop may outlive this
  // coroutine.
  auto look_for_lockfile = [root = root_] { return lockfile_present(root); };
  bool lockfile_missing = false;
  if (request.options.require_lockfile) lockfile_missing = !co_await off_thread(std::move(look_for_lockfile));
  // The failed result stands alone and no cargo command runs, so checks_passed is false for this
  // list.
  if (lockfile_missing) {
    results.push_back(unrun_check_result(
        "cargo_lockfile", "Cargo.lock required", "failed",
        "Rust audit policy requires Cargo.lock, but no Cargo.lock was present at the repository root."));
    co_return results;
  }
  // Each name runs once, at its first place: fmt, clippy, fmt becomes fmt, clippy. An empty
  // request gets cargo_check, so there is something to judge.
  std::vector<std::string> names;
  for (const auto& name : request.checks) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) names.emplace_back("cargo_check");
  // Only the exact word "disabled" puts cargo offline.
  const bool offline = request.options.network == "disabled";
  for (const auto& name : names) {
    // Adds one cancelled entry for the next check and none for those after it. With fmt, clippy
    // and cargo_test stopped during clippy, the list holds the result of fmt, then clippy and
    // cargo_test as cancelled.
    if (stop.stop_requested()) {
      results.push_back(unrun_check_result(name, "cancelled before command start", "cancelled",
                                           "Rust audit job was cancelled before this check started."));
      break;
    }
    const std::optional<RustCheckCommand> command = check_command(name, request);
    // An unknown name does not end the list, but its failed entry keeps checks_passed from being
    // true.
    if (!command) {
      results.push_back(unrun_check_result(name, "unsupported", "failed", "unsupported Rust check"));
      continue;
    }
    models::RustAuditCommandResult result =
        co_await run_sandbox_command(*command, offline, request.options.cargo_cache_policy, stop);
    results.push_back(std::move(result));
  }
  co_return results;
}

// Finds the toolchain to pass as RUSTUP_TOOLCHAIN. The answer is kept in toolchain_, so later
// checks of this sandbox need not ask rustup again. None comes back when a stop cut a query short,
// or when the environment names no toolchain and rustup is not on the search path.
asio::awaitable<std::optional<std::string>> RustAuditSandbox::check_toolchain(AuditStopSignal& stop) {
  if (toolchain_) co_return *toolchain_;
  // rustup's proxies pick the toolchain from a rust-toolchain(.toml) in the folder they run in
  // or any above it, which may name a folder of programs to run instead of cargo: the checks are
  // always told which toolchain to run. A toolchain named in the agent's environment comes first,
  // as rustup itself would have it; then the channel the repository's own file names, when that
  // toolchain is installed (rustup never installs one for a job); then rustup's default.
  std::optional<std::string> toolchain = env_.raw("RUSTUP_TOOLCHAIN");
  auto environment = co_await check_environment(*this, env_, std::nullopt, true, "isolated");
  // rustup looks for a toolchain file from its working folder upwards; starting in "/" keeps the
  // repository's file out of its answer.
  async::Command rustup{
      .program = "rustup", .clear_environment = true, .environment = std::move(environment), .working_directory = "/"};
  bool ask_rustup = false;
  if (!toolchain) {
    // The search reads the folders of the checks' PATH, which may lie on any mount.
    auto search = [rustup] { return async::program_on_search_path(rustup); };
    ask_rustup = co_await blocking_call(async::program_lane(rustup), stop_, std::move(search));
  }
  if (ask_rustup) {
    // The first name that is a regular file decides, even if it yields no channel. A file that
    // cannot be read counts as naming none, and the default toolchain is used.
    auto read_channel = [root = root_]() -> std::optional<std::string> {
      for (const std::string_view name : kToolchainFileNames) {
        if (!regular_file_beneath(root, name)) continue;
        try {
          return toolchain_file_channel(read_file_beneath(root, name, kToolchainFileBytes));
        } catch (const std::system_error&) {
          return std::nullopt;
        }
      }
      return std::nullopt;
    };
    std::optional<std::string> channel = co_await off_thread(std::move(read_channel));
    if (channel) {
      // Asks rustup for that toolchain's cargo, which succeeds only when the toolchain has one to
      // give. On failure the channel is dropped and the default is asked for below.
      async::Command which = rustup;
      which.args = {"which", "--toolchain", *channel, "cargo"};
      async::RunOptions options;
      options.time_limit = kToolchainQueryLimit;
      options.stop = [&stop] { return wait_for_stop(stop); };
      const async::ProcessOutput output = co_await async::run(std::move(which), std::move(options));
      // Returns without filling toolchain_, so a cut-off query is not remembered as an answer. The
      // caller looks at the stop signal itself and reports the check as cancelled.
      if (output.stopped) co_return std::nullopt;
      if (output.status.success()) toolchain = std::move(channel);
    }
  }
  if (ask_rustup && !toolchain) {
    rustup.args = {"default"};
    async::RunOptions options;
    options.time_limit = kToolchainQueryLimit;
    options.stop = [&stop] { return wait_for_stop(stop); };
    async::ProcessOutput output = co_await async::run(std::move(rustup), std::move(options));
    if (output.stopped) co_return std::nullopt;
    const std::string printed = decode_lossy(output.stdout_output);
    // Keeps the text before the first space: "stable-x86_64-unknown-linux-gnu (default)" gives
    // "stable-x86_64-unknown-linux-gnu". Without a space the whole trimmed text is the name.
    const std::string_view name = text::trim(printed).substr(0, text::trim(printed).find(' '));
    if (!output.status.success() || name.empty() || name == "none") {
      // No usable default ends the run with an error, since a check started without a named
      // toolchain would let the repository's file choose it.
      throw Error(fmt::format("resolve the Rust toolchain: rustup default gave no toolchain: {}{}", printed,
                              decode_lossy(output.stderr_output)));
    }
    toolchain = std::string(name);
  }
  toolchain_ = toolchain;
  co_return toolchain;
}

// Runs one check and turns its ending into a result: a timeout, a stop, a non-zero exit and a
// program that cannot be started all become a status. Only a failed toolchain query, sandbox
// preparation or wait for the process throws.
asio::awaitable<models::RustAuditCommandResult> RustAuditSandbox::run_sandbox_command(
    const RustCheckCommand& command, bool offline, std::string_view cargo_cache_policy, AuditStopSignal& stop) {
  // Taken before the toolchain is looked up, so the first check's duration includes the questions
  // to rustup.
  const auto start = std::chrono::steady_clock::now();
  models::RustAuditCommandResult result{.name = command.name, .command = command_text(command)};
  std::optional<std::string> toolchain = co_await check_toolchain(stop);
  // A stop that came while rustup named the toolchain ends the check before it starts.
  if (stop.stop_requested()) {
    result.status = "cancelled";
    result.log_excerpt = "command cancelled by control plane";
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }

  auto environment =
      co_await check_environment(*this, env_, std::move(toolchain), offline, std::string(cargo_cache_policy));
  async::Command child{.program = command.program,
                       .args = command.args,
                       .clear_environment = true,
                       .environment = std::move(environment),
                       .working_directory = root_,
                       .resource_limits = check_limits(command, env_),
                       // Code from the job may leave daemons behind: none outlives its check.
                       .contain_descendants = true};
  async::RunOptions options;
  // The limit holds for each stream on its own, so the joined log can be up to twice as long
  // before it is cut below.
  options.stdout_handling = async::CaptureOutput{.max_bytes = kCaptureBytes};
  options.stderr_handling = async::CaptureOutput{.max_bytes = kCaptureBytes};
  // A timeout of 0 becomes one second.
  options.time_limit = async::saturating_seconds(std::max<std::uint64_t>(command.timeout_secs, 1));
  options.stop = [&stop] { return wait_for_stop(stop); };

  std::optional<async::ProcessOutput> output;
  std::optional<std::string> start_failure;
  // A start failure becomes a failed check and the run goes on; any other exception gets the
  // program's name as context and ends the run.
  try {
    async::ProcessOutput ran = co_await async::run(std::move(child), std::move(options));
    output.emplace(std::move(ran));
  } catch (const std::system_error& e) {
    // The child could not be started (or a limit was refused); reading and waiting fail otherwise.
    start_failure = e.code().message();
  } catch (...) {
    rethrow_with_context("failed while waiting for " + command.program);
  }
  if (start_failure) {
    result.status = "failed";
    result.log_excerpt = "failed to run command: " + *start_failure;
    result.duration_ms = elapsed_ms(start);
    co_return result;
  }

  std::optional<std::string> message;
  if (output->timed_out) {
    result.status = "timed_out";
    message = fmt::format("command timed out after {}s", command.timeout_secs);
  } else if (output->stopped) {
    result.status = "cancelled";
    message = "command cancelled by control plane";
  } else {
    result.status = output->status.success() ? "passed" : "failed";
    // A process killed by a signal has no exit code; the field then stays unset and the status is
    // "failed".
    if (auto code = output->status.code()) result.exit_code = *code;
  }
  // All of standard output comes first, then standard error; the order in which the two were
  // written is not kept.
  std::string log = decode_lossy(output->stdout_output) + decode_lossy(output->stderr_output);
  // Truncated output is never blank: even if the kept part is only white space, something was
  // printed. A blank log is replaced by the ending's message; otherwise the message goes on a new
  // last line.
  const bool blank =
      text::trim(log).empty() && !output->stdout_output.truncated && !output->stderr_output.truncated;
  if (message) log = blank ? *message : log + "\n" + *message;
  // The artifact is named after the check, such as "clippy_log". Artifact and excerpt are both cut
  // from the full log, each to its own limit.
  result.log_artifact_id = record_artifact(command.name + "_log", text::truncate_text_bytes(log, kCheckLogArtifactBytes));
  result.log_excerpt = text::truncate_text_bytes(log, kCheckLogExcerptBytes);
  result.duration_ms = elapsed_ms(start);
  co_return result;
}

}  // namespace zarn::rust_audit
