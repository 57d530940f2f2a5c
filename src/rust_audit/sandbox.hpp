#pragma once
// RustAuditSandbox: the private directory one audit job works in, from its creation to its
// removal when the job ends. It holds the unpacked repository (archive_intake.hpp), the homes of
// the check commands, the git baseline of the repair loop, and the store of text artifacts (check
// logs, model outputs, the report) that travel back with the result.
//
//   root/               mode 0700, "zarn-rust-audit-{uuid}" under the work root, locked (flock)
//                       for as long as the sandbox exists
//     .home/ .cargo/    HOME and CARGO_HOME of the checks
//     .git              a file naming the repository beside the root, for the checks' own git
//     <repository>      the work tree under audit
//     target/           cargo's build output
//     .rust-audit.patch the last patch applied
//   root + ".git"/      mode 0700, beside the root: the baseline of the repair loop, where no
//                       file of the archive can reach it
//
// Audits build and run code from the job as the agent's own user: the sandbox keeps the work
// apart and bounded (limits, time, output), it is no security boundary against that code.
//
// Every file call of the sandbox's own operations, and of the pipeline's work in the tree, runs
// through off_thread: on the blocking pool in the sandbox's lane, and left behind a moment after
// the job's stop (blocking_calls.hpp), for the work root may lie on a mount that stops answering.
// Only create, remove_leftover_sandboxes and the destructor block the calling thread; the
// pipeline runs them on the pool.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"
#include "core/types/unique_fd.hpp"
#include "src/config/environment.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/rust_audit/blocking_calls.hpp"
#include "src/rust_audit/check_commands.hpp"
#include "src/rust_audit/stop_signal.hpp"

namespace zarn::rust_audit {

// Movable, not copyable. One job task uses it; the artifact store alone is shared (behind its
// own lock), so recording and copying artifacts is thread-safe. The asynchronous operations
// need the sandbox to outlive them.
class RustAuditSandbox {
 public:
  // Creates the work root with its missing parents (owner only), then the sandbox directory
  // (owner only, locked) and its ".home" and ".cargo". The work root is
  // `ZARN_RUST_AUDIT_WORK_ROOT` as given when set and UTF-8, else `default_work_root`, the
  // agent's own folder, kept at mode 0700. Throws Error
  // "create Rust audit work root {}" or "create Rust audit sandbox {}" over the system's error,
  // or the bare error for the two homes; "Rust audit work root {} is not a folder of the agent's
  // own" when the default names a link or another user's folder; "Rust audit work root {} lies
  // below {}, which another user owns: ..." when a ".cargo" folder above it belongs to a user
  // other than the agent's (or root), whose configuration cargo would read in every check;
  // "Rust audit work root {} lies below {}, which other users can write to: ..." when the work
  // root or a folder above it, on the path as given or as it resolves, is writable by another user
  // (group or other write, a sticky /tmp included), who could plant a toolchain or cargo
  // configuration there at any time.
  // `env` is where the sandbox reads the agent's variables, here and in the checks. Blocking.
  static RustAuditSandbox create(config::Environment env, const std::filesystem::path& default_work_root);
  // The work root that create makes its sandboxes in.
  static std::filesystem::path work_root(const config::Environment& env,
                                         const std::filesystem::path& default_work_root);

  RustAuditSandbox(RustAuditSandbox&&) noexcept;
  RustAuditSandbox& operator=(RustAuditSandbox&&) noexcept;
  // Removes the directory and everything in it; failures are ignored.
  ~RustAuditSandbox();

  const std::filesystem::path& root() const noexcept { return root_; }
  // The repository of the repair loop, beside the root.
  const std::filesystem::path& git_dir() const noexcept { return git_dir_; }

  // The job's stop, for the sandbox's file calls and git commands: each is left behind (a git
  // command killed) kStoppedCallGrace after the stop, and throws AuditStopped. Without it they
  // run to their end.
  void end_calls_at(AuditStopWait stop) { stop_ = std::move(stop); }
  const AuditStopWait& job_stop() const noexcept { return stop_; }

  // `work`, file calls in the tree, as a blocking call in the sandbox's lane (blocking_calls.hpp):
  // it must own what it touches, the sandbox itself not included.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> off_thread(F work) const {
    return blocking_call(paths::file_lane(root_), stop_, std::move(work));
  }

  // Removes what sandboxes of an agent that was killed left in the work root this environment
  // names: only folders the sandbox itself names ("zarn-rust-audit-" and 32 hexadecimal digits,
  // with or without ".git"), never what else lies there, and never a sandbox whose lock is held:
  // another agent sharing the work root may be running it. For the agent's start; failures are
  // ignored. Blocking.
  static void remove_leftover_sandboxes(const config::Environment& env, const std::filesystem::path& default_work_root);

  // ---- artifacts ----

  // Stores `content` as given (callers cut it first) under "{name}_{n}", n counting every
  // artifact of the sandbox from 1, and returns that id.
  std::string record_artifact(std::string_view name, std::string content);
  // A copy of every stored artifact by id.
  std::map<std::string, std::string> artifact_payloads() const;

  // ---- homes and files ----

  // `ZARN_RUST_AUDIT_SHARED_CARGO_HOME` for the policy "shared_cache" when it names an existing
  // path, else the sandbox's own ".cargo". The look at the path is a blocking call in its lane.
  boost::asio::awaitable<std::filesystem::path> cargo_home_for_policy(std::string policy) const;
  // The agent's `RUSTUP_HOME`, else `HOME`/.rustup, when that path exists (as above).
  boost::asio::awaitable<std::optional<std::filesystem::path>> rustup_home_for_sandbox() const;

  // The work tree's regular files a repair may touch (allowed by the path policy, no links,
  // denied directories not entered), relative, sorted by byte order. "Cargo.lock" at the root
  // only with `include_lockfile`. Throws Error "read {}", "read entry in {}", "resolve relative
  // path for {}", "stat {}" or a sanitiser error.
  boost::asio::awaitable<std::vector<std::string>> allowed_workspace_files(bool include_lockfile) const;

  // Hashes the report's dependency files, and "Cargo.toml" and "Cargo.lock" at the root, into
  // `file_hashes_before` or `file_hashes_after` (lower-case hex SHA-256). Paths that are not
  // allowed or not regular files (links included) are skipped. Throws a sanitiser error or
  // Error "read {}".
  boost::asio::awaitable<void> record_dependency_hashes(models::RustAuditDependencyReport& report, bool before) const;

  // The work-tree file a compiler suggestion names, as rustc printed it (relative to the root,
  // or absolute inside it), sanitised. None when it lies outside the sandbox (an absolute path
  // elsewhere, a ".." component), the path policy denies it, or it is no Rust source (".rs"):
  // the log is also what build scripts print, so it may "suggest" lines for the manifest or any
  // other file. Such a suggestion is passed over like any disallowed path instead of failing the
  // audit. Read and write the file with workspace_files.hpp, which never follows links.
  std::optional<std::string> suggested_fix_path(std::string_view printed) const;

  // ---- checks (check_commands.cpp) ----

  // Runs the request's checks one after another (see check_commands.hpp). Checks that fail,
  // time out, are cancelled or cannot start are results; a failure to wait for a command or to
  // read its output is an Error ("failed while waiting for cargo", ...), and so are cargo options
  // that refused_cargo_option refuses.
  boost::asio::awaitable<std::vector<models::RustAuditCommandResult>> run_checks(
      const models::RustAuditExecutionRequest& request, AuditStopSignal& stop);
  // One check: cleared environment (RUSTUP_TOOLCHAIN the agent's own; else, when rustup is on
  // the checks' PATH, the channel the tree's rust-toolchain(.toml) names if that toolchain is
  // installed and the file names no path, or rustup's default toolchain; so that no toolchain
  // file's path chooses what runs; Error "resolve the Rust toolchain: ..." when rustup names
  // none), resource limits, standard input from /dev/null, output bounded to what the log
  // keeps; killed with everything it started when its time limit passes
  // or the stop signal turns to a stop, and judged by the program's own exit, whatever it left
  // running (which is killed then too).
  boost::asio::awaitable<models::RustAuditCommandResult> run_sandbox_command(const RustCheckCommand& command,
                                                                             bool offline,
                                                                             std::string_view cargo_cache_policy,
                                                                             AuditStopSignal& stop);

  // ---- git (git_baseline.cpp) ----
  // git runs as "git -C root" with the repository git_dir() and the work tree root named
  // (GIT_DIR, GIT_WORK_TREE), so it never looks for a repository among the archive's files or
  // above them; without the operator's git configuration, hooks or file-system monitor, with
  // literal pathspecs and standard input from /dev/null (or the patch it reads).

  // Throws Error "run git {args}" over the system's error, or "git {args} failed: {stdout}{stderr}".
  boost::asio::awaitable<void> run_git_args(std::vector<std::string> args);
  // "apply" (with "--check") of the patch file; Error "run git apply" or "git apply{ --check}
  // failed: {stdout}{stderr}".
  boost::asio::awaitable<void> run_git_apply(const std::filesystem::path& patch_file, bool check);
  // What to make of a patch that git cannot read at all.
  enum class UnreadablePatch {
    Refuse,  // a patch to apply: Error "git apply --numstat failed: {stdout}{stderr}"
    Pass,    // a patch only handed on: the path policy's own reading stands alone
  };
  // Asks git which paths and modes `patch` gives (`git apply --numstat -z --summary`, which
  // writes nothing) and refuses it where the path policy reads it otherwise, a link or gitlink
  // mode included (check_git_patch_paths).
  boost::asio::awaitable<void> check_git_reading(std::string patch, UnreadablePatch unreadable);
  // Writes the patch to ".rust-audit.patch", lets git check it ("git apply --check"), holds git's
  // reading against the policy's (check_git_reading), then applies it. The caller has validated
  // the patch with the path policy.
  boost::asio::awaitable<void> apply_patch_unchecked(std::string patch);
  // "add -u", then the allowed workspace files in groups of at most 100 with "add --force --".
  boost::asio::awaitable<void> stage_allowed_workspace_changes(bool include_lockfile);
  // init, exclude file, identity, staging and the baseline commit; then the ".git" file in the
  // tree that names the repository, so that the checks' build scripts can ask git about it.
  boost::asio::awaitable<void> prepare_repair_baseline();
  // The staged difference against the baseline as git printed it, none when the repairs changed
  // nothing. A change of the tracked "Cargo.lock" is left out unless `include_lockfile_changes`:
  // cargo rewrites a stale lockfile on its own in every check.
  boost::asio::awaitable<std::optional<std::string>> combined_repair_patch(bool include_lockfile_changes);

 private:
  struct ArtifactStore {
    mutable std::mutex mutex;
    std::map<std::string, std::string> payloads;  // guarded by mutex
    std::atomic<std::uint64_t> counter{0};
  };

  RustAuditSandbox(std::filesystem::path root, UniqueFd lock, config::Environment env);

  // The toolchain every check runs with (check_commands.cpp), found once.
  boost::asio::awaitable<std::optional<std::string>> check_toolchain(AuditStopSignal& stop);

  std::filesystem::path root_;
  std::filesystem::path git_dir_;
  UniqueFd lock_;  // on root_; released after the folders are removed
  config::Environment env_;
  std::shared_ptr<ArtifactStore> artifacts_;
  std::optional<std::optional<std::string>> toolchain_;
  AuditStopWait stop_;
};

}  // namespace zarn::rust_audit
