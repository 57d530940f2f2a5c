// git in the sandbox: the baseline commit of the repair loop, applying patches, and the combined
// repair patch.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/paths/os_error.hpp"
#include "src/rust_audit/patch_policy.hpp"
#include "src/rust_audit/sandbox.hpp"
#include "src/rust_audit/workspace_files.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPatchFile = ".rust-audit.patch";
constexpr std::string_view kBaselineEmail = "rust-audit@zarn-agent.invalid";
constexpr std::size_t kStageGroup = 100;
// Error texts quote what git printed; more than this of each stream is dropped.
constexpr std::size_t kGitMessageBytes = 64 * 1024;
// The combined repair patch is kept whole, up to this size.
constexpr std::size_t kCombinedPatchBytes = 64 * 1024 * 1024;

// The operator's git configuration and hooks have no say in the sandbox, and the repository is
// the sandbox's own (run_git names it) whatever the agent's environment points git at.
// Pathspecs are literal, so a file named "*" stages that file and not every file the exclude
// list keeps out.
const std::map<std::string, std::optional<std::string>>& git_environment() {
  static const std::map<std::string, std::optional<std::string>> variables = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_LITERAL_PATHSPECS", "1"},
      {"GIT_CONFIG_PARAMETERS", std::nullopt},
      {"GIT_CONFIG_COUNT", std::nullopt},
      {"GIT_INDEX_FILE", std::nullopt},
      {"GIT_OBJECT_DIRECTORY", std::nullopt},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", std::nullopt},
      {"GIT_COMMON_DIR", std::nullopt},
  };
  return variables;
}

struct GitOutput {
  async::ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
};

std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

// Runs git in the sandbox's work tree, `input` on its standard input; throws Error
// `start_context` over the system's error when it cannot start.
asio::awaitable<GitOutput> run_git(const RustAuditSandbox& sandbox, const std::vector<std::string>& args,
                                   std::string start_context, std::size_t stdout_bytes = kGitMessageBytes,
                                   std::optional<std::string> input = std::nullopt) {
  async::Command command{.program = "git",
                         .args = {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C",
                                  sandbox.root().string()},
                         .environment = git_environment()};
  // Left to itself, git looks for a repository in the folder it runs in and those above: the
  // archive's own files (a HEAD, objects/ and a config there make a bare repository of the root,
  // with a work tree and filters of their choosing) or a repository around the agent's folders
  // would take over applying, staging and diffing. Named, the repository is the sandbox's own.
  command.environment.insert_or_assign("GIT_DIR", sandbox.git_dir().string());
  command.environment.insert_or_assign("GIT_WORK_TREE", sandbox.root().string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  async::RunOptions options;
  options.stdin_data = std::move(input);
  options.stdout_handling = async::CaptureOutput{.max_bytes = stdout_bytes};
  options.stderr_handling = async::CaptureOutput{.max_bytes = kGitMessageBytes};
  // git works on the sandbox's files: on a mount that stopped answering it would never end.
  options.stop = [stop = sandbox.job_stop()] { return stop_and_grace_passed(stop); };
  std::optional<async::ProcessOutput> output;
  try {
    async::ProcessOutput ran = co_await async::run(std::move(command), std::move(options));
    output.emplace(std::move(ran));
  } catch (...) {
    rethrow_with_context(std::move(start_context));
  }
  if (output->stopped) throw AuditStopped{};
  GitOutput result{.status = output->status,
                   .stdout_text = json::utf8::to_valid_lossy(output->stdout_output.bytes),
                   .stderr_text = json::utf8::to_valid_lossy(output->stderr_output.bytes),
                   .stdout_truncated = output->stdout_output.truncated};
  co_return result;
}

std::string exclude_file(bool has_lockfile) {
  std::string text = "\n/target/\n/.cargo/\n/.home/\n/.rust-audit.patch\n/.rust-audit-*.patch\n";
  if (!has_lockfile) text += "/Cargo.lock\n";
  return text;
}

}  // namespace

asio::awaitable<void> RustAuditSandbox::run_git_args(std::vector<std::string> args) {
  const GitOutput output = co_await run_git(*this, args, "run git " + joined(args));
  if (!output.status.success()) {
    throw Error(fmt::format("git {} failed: {}{}", joined(args), output.stdout_text, output.stderr_text));
  }
}

asio::awaitable<void> RustAuditSandbox::run_git_apply(const fs::path& patch_file, bool check) {
  std::vector<std::string> args{"apply"};
  if (check) args.emplace_back("--check");
  args.push_back(patch_file.string());
  const GitOutput output = co_await run_git(*this, args, "run git apply");
  if (!output.status.success()) {
    throw Error(fmt::format("git apply{} failed: {}{}", check ? " --check" : "", output.stdout_text,
                            output.stderr_text));
  }
}

asio::awaitable<void> RustAuditSandbox::check_git_reading(std::string patch, UnreadablePatch unreadable) {
  const std::vector<std::string> listing_args{"apply", "--numstat", "-z", "--summary", "-"};
  // git takes a patch's last line only when a line feed ends it, and a model's may not.
  std::string input = patch.ends_with('\n') ? patch : patch + '\n';
  const GitOutput listing =
      co_await run_git(*this, listing_args, "run git apply", kCombinedPatchBytes, std::move(input));
  if (!listing.status.success() || listing.stdout_truncated) {
    if (unreadable == UnreadablePatch::Pass && !listing.stdout_truncated) co_return;
    throw Error(fmt::format("git apply --numstat failed: {}{}", listing.stdout_text, listing.stderr_text));
  }
  check_git_patch_paths(patch, listing.stdout_text);
}

asio::awaitable<void> RustAuditSandbox::apply_patch_unchecked(std::string patch) {
  const fs::path patch_file = root_ / kPatchFile;
  auto write_patch = [root = root_, patch_file, patch] {
    with_context("write " + patch_file.string(), [&] { write_file_beneath(root, kPatchFile, patch); });
  };
  co_await off_thread(std::move(write_patch));
  co_await run_git_apply(patch_file, true);
  // git's own reading of the paths and modes, before git writes anything.
  co_await check_git_reading(std::move(patch), UnreadablePatch::Refuse);
  co_await run_git_apply(patch_file, false);
}

asio::awaitable<void> RustAuditSandbox::stage_allowed_workspace_changes(bool include_lockfile) {
  std::vector<std::string> update{"add", "-u"};
  co_await run_git_args(std::move(update));
  const std::vector<std::string> files = co_await allowed_workspace_files(include_lockfile);
  for (std::size_t begin = 0; begin < files.size(); begin += kStageGroup) {
    std::vector<std::string> args{"add", "--force", "--"};
    const auto end = files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), begin + kStageGroup));
    args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(begin), end);
    co_await run_git_args(std::move(args));
  }
}

asio::awaitable<void> RustAuditSandbox::prepare_repair_baseline() {
  std::vector<std::string> init{"init"};
  co_await run_git_args(std::move(init));
  auto write_exclude = [root = root_, git_dir = git_dir_] {
    const bool has_lockfile = lockfile_present(root);
    with_context("write " + (git_dir / "info" / "exclude").string(), [&] {
      create_directories_beneath(git_dir, "info");
      write_file_beneath(git_dir, "info/exclude", exclude_file(has_lockfile));
    });
    return has_lockfile;
  };
  const bool has_lockfile = co_await off_thread(std::move(write_exclude));
  std::vector<std::string> email{"config", "user.email", std::string(kBaselineEmail)};
  co_await run_git_args(std::move(email));
  std::vector<std::string> name{"config", "user.name", "ZARN Rust Audit"};
  co_await run_git_args(std::move(name));
  co_await stage_allowed_workspace_changes(has_lockfile);
  std::vector<std::string> commit{"-c",           "commit.gpgsign=false", "commit", "--allow-empty",
                                  "--no-gpg-sign", "-m",                   "rust audit repair baseline"};
  co_await run_git_args(std::move(commit));
  // A build script that asks git about its repository (`git rev-parse HEAD`) finds it through
  // this file, as it would a ".git" folder. The path policy keeps ".git" out of every archive,
  // patch and staged file, and the agent's own git names its repository and never looks.
  auto write_git_file = [root = root_, content = "gitdir: " + git_dir_.string() + "\n"] {
    with_context("write " + (root / ".git").string(), [&] { write_file_beneath(root, ".git", content); });
  };
  co_await off_thread(std::move(write_git_file));
}

asio::awaitable<std::optional<std::string>> RustAuditSandbox::combined_repair_patch(bool include_lockfile_changes) {
  const std::vector<std::string> tracked_args{"ls-files", "--error-unmatch", "--", "Cargo.lock"};
  const GitOutput tracked = co_await run_git(*this, tracked_args, "run git ls-files Cargo.lock");
  co_await stage_allowed_workspace_changes(tracked.status.success());
  if (tracked.status.success() && !include_lockfile_changes) {
    std::vector<std::string> unstage{"reset", "-q", "HEAD", "--", "Cargo.lock"};
    co_await run_git_args(std::move(unstage));
  }
  const std::vector<std::string> diff_args{"diff", "--cached", "--binary", "HEAD"};
  const GitOutput diff =
      co_await run_git(*this, diff_args, "run git diff for combined repair patch", kCombinedPatchBytes);
  if (!diff.status.success()) {
    throw Error(fmt::format("git diff for combined repair patch failed: {}{}", diff.stdout_text, diff.stderr_text));
  }
  if (diff.stdout_truncated) {
    throw Error(fmt::format("combined repair patch is larger than {} bytes", kCombinedPatchBytes));
  }
  // Whole: a binary hunk ends in a blank line, without which git reads it as corrupt.
  if (text::trim(diff.stdout_text).empty()) co_return std::nullopt;
  co_return diff.stdout_text;
}

}  // namespace zarn::rust_audit
