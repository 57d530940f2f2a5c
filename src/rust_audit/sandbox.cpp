#include "src/rust_audit/sandbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/types/uuid.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/workspace_files.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkRootVariable = "ZARN_RUST_AUDIT_WORK_ROOT";
constexpr std::string_view kSharedCargoHomeVariable = "ZARN_RUST_AUDIT_SHARED_CARGO_HOME";
constexpr std::string_view kSandboxPrefix = "zarn-rust-audit-";
constexpr std::string_view kGitDirSuffix = ".git";
constexpr std::size_t kUuidDigits = 32;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// `path` when it exists; the look is a blocking call in the path's lane, until the job's stop.
asio::awaitable<std::optional<fs::path>> existing(fs::path path, const AuditStopWait& stop) {
  std::string lane = paths::file_lane(path);
  auto look = [path]() -> std::optional<fs::path> {
    if (!path_exists(path)) return std::nullopt;
    return path;
  };
  co_return co_await blocking_call(std::move(lane), stop, std::move(look));
}

// Gives the owner full access to every directory below `directory` (links not followed), so
// that a tree whose code made some of them read-only can still be removed.
void open_up(const fs::path& directory) {
  std::error_code ec;
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) open_up(it->path());
  }
}

void remove_tree(const fs::path& root) {
  std::error_code ec;
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  open_up(root);
  fs::remove_all(root, ec);
}

// Creates the work root and its missing parents, owner only whatever the umask: a folder the
// agent makes there must pass its own check that no other user can write above a sandbox.
void create_work_root(const fs::path& work_root) {
  fs::path folder;
  for (const fs::path& part : work_root) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0700) == 0) continue;
    struct stat info {};
    if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) errno = ENOTDIR;
    if (errno != EEXIST) paths::throw_errno("create Rust audit work root " + work_root.string());
  }
}

// The agent's own folder for its sandboxes: no one else may enter it, or plant anything above
// the sandboxes that the checks would read (a repository, a cargo configuration).
void create_private_work_root(const fs::path& work_root) {
  if (const auto parent = paths::parent_dir(work_root)) create_work_root(*parent);
  if (::mkdir(work_root.c_str(), 0700) != 0 && errno != EEXIST) {
    paths::throw_errno("create Rust audit work root " + work_root.string());
  }
  struct stat info {};
  if (::lstat(work_root.c_str(), &info) != 0) paths::throw_errno("create Rust audit work root " + work_root.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw Error("Rust audit work root " + work_root.string() + " is not a folder of the agent's own");
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(work_root.c_str(), 0700) != 0) {
    paths::throw_errno("create Rust audit work root " + work_root.string());
  }
}

// Whether `path` (a link included, and what it leads to) belongs to the agent's user or to root;
// root can change the agent's files as it likes anyway. A path that is not there is no one's.
bool trusted_owner(const fs::path& path) {
  const uid_t self = ::geteuid();
  const auto trusted = [self](const struct stat& info) { return info.st_uid == self || info.st_uid == 0; };
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return true;
  if (!trusted(info)) return false;
  if (!S_ISLNK(info.st_mode)) return true;
  return ::stat(path.c_str(), &info) != 0 || trusted(info);
}

// cargo reads the configuration in the ".cargo" folder of every folder above the one it runs
// in, whatever its environment says, and a `build.rustc-wrapper` there runs in every check: a
// work root below such a folder that another user owns is refused. cargo walks up from the real
// path of its working folder, so that is the path walked here.
void refuse_foreign_cargo_configuration(const fs::path& work_root) {
  std::error_code ec;
  const fs::path real = fs::canonical(work_root.empty() ? fs::current_path() : work_root, ec);
  if (ec) paths::throw_os_error("resolve Rust audit work root " + work_root.string(), ec);
  for (fs::path folder = real;; folder = folder.parent_path()) {
    const fs::path cargo = folder / ".cargo";
    if (!trusted_owner(cargo)) {
      throw Error("Rust audit work root " + work_root.string() + " lies below " + cargo.string() +
                  ", which another user owns: cargo would read its configuration in every check");
    }
    if (folder == folder.parent_path()) break;
  }
}

// Whether another user can add, replace or remove entries of `folder`: its owner is another user
// (root aside), or its group or every user may write it. The sticky bit does not help: no one
// needs to replace what is not there yet, a ".cargo" or a "rust-toolchain.toml".
bool writable_by_others(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  const bool foreign_owner = info.st_uid != ::geteuid() && info.st_uid != 0;
  return foreign_owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// cargo and rustup read configuration and toolchain files from every folder above the one a
// check runs in, at any moment of the check: a work root where another user could plant one
// is refused. The path is walked twice: as given, where a folder others can write could swap a
// link on the way for one of their own at any time, and as it resolves now, where cargo looks.
void refuse_shared_work_root(const fs::path& work_root) {
  std::error_code ec;
  const fs::path given = fs::absolute(work_root.empty() ? fs::current_path() : work_root, ec);
  if (ec) paths::throw_os_error("resolve Rust audit work root " + work_root.string(), ec);
  const fs::path real = fs::canonical(given, ec);
  if (ec) paths::throw_os_error("resolve Rust audit work root " + work_root.string(), ec);
  for (const fs::path& path : {given, real}) {
    for (fs::path folder = path;; folder = folder.parent_path()) {
      if (writable_by_others(folder)) {
        throw Error("Rust audit work root " + work_root.string() + " lies below " + folder.string() +
                    ", which other users can write to: cargo would read what they plant there in every check");
      }
      if (folder == folder.parent_path()) break;
    }
  }
}

// The lock of the sandbox folder `folder`, taken without waiting; none when the folder cannot be
// opened or someone holds its lock. A sandbox holds its lock for as long as it exists.
UniqueFd lock_sandbox_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

// Whether `lock` is held on the folder that is at `folder` now.
bool locks_folder(const UniqueFd& lock, const fs::path& folder) {
  struct stat held {};
  struct stat there {};
  return lock.get() >= 0 && ::fstat(lock.get(), &held) == 0 && ::lstat(folder.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Makes a fresh sandbox folder in `work_root` (owner only: the tree holds the job's code and
// logs) and takes its lock. The start-up sweep of another agent on the same work root may take
// the folder between its making and its locking; a fresh one is made then.
std::pair<fs::path, UniqueFd> create_locked_sandbox_folder(const fs::path& work_root) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const fs::path root = work_root / (std::string(kSandboxPrefix) + Uuid::random_v4().to_simple_string());
    if (::mkdir(root.c_str(), 0700) != 0) paths::throw_errno("create Rust audit sandbox " + root.string());
    UniqueFd lock = lock_sandbox_folder(root);
    if (locks_folder(lock, root)) return {root, std::move(lock)};
    if (attempt == kAttempts) {
      throw Error("create Rust audit sandbox " + root.string() + ": another agent's start removed it");
    }
  }
}

// A name RustAuditSandbox::create gives: the prefix, 32 lower-case hexadecimal digits, and for
// the repository ".git".
bool sandbox_name(std::string_view name) {
  if (!name.starts_with(kSandboxPrefix)) return false;
  name.remove_prefix(kSandboxPrefix.size());
  if (name.size() == kUuidDigits + kGitDirSuffix.size() && name.ends_with(kGitDirSuffix)) {
    name.remove_suffix(kGitDirSuffix.size());
  }
  return name.size() == kUuidDigits &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void collect_allowed_workspace_files(const fs::path& root, const fs::path& directory, bool include_lockfile,
                                     std::vector<std::string>& list) {
  fs::directory_iterator it;
  try {
    it = fs::directory_iterator(directory);
  } catch (...) {
    rethrow_with_context("read " + directory.string());
  }
  for (const fs::directory_iterator end; it != end;) {
    const fs::path full = it->path();
    const fs::path relative = full.lexically_relative(root);
    if (relative.empty()) throw Error("resolve relative path for " + full.string());
    const std::string sanitized = sanitize_rust_archive_path(relative.native());
    if (rust_patch_path_is_allowed(sanitized)) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(full, ec);
      if (ec) paths::throw_os_error("stat " + full.string(), ec);
      if (status.type() == fs::file_type::regular) {
        if (include_lockfile || sanitized != "Cargo.lock") list.push_back(sanitized);
      } else if (status.type() == fs::file_type::directory) {
        collect_allowed_workspace_files(root, full, include_lockfile, list);
      }
    }
    std::error_code ec;
    it.increment(ec);
    if (ec) paths::throw_os_error("read entry in " + directory.string(), ec);
  }
}

std::vector<std::string> allowed_workspace_files_of(const fs::path& root, bool include_lockfile) {
  std::vector<std::string> files;
  collect_allowed_workspace_files(root, root, include_lockfile, files);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// The lower-case hex SHA-256 of each of `files` and the root's manifests that the path policy
// allows and that are regular files, by the name given.
std::map<std::string, std::string> dependency_hashes(const fs::path& root, std::vector<std::string> files) {
  for (const char* manifest : {"Cargo.toml", "Cargo.lock"}) {
    if (regular_file_beneath(root, manifest) && std::find(files.begin(), files.end(), manifest) == files.end()) {
      files.emplace_back(manifest);
    }
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, std::string> hashes;
  for (const auto& file : files) {
    const std::string sanitized = sanitize_rust_archive_path(file);
    if (!rust_patch_path_is_allowed(sanitized) || !regular_file_beneath(root, sanitized)) continue;
    const std::string content =
        with_context("read " + (root / sanitized).string(), [&] { return read_file_beneath(root, sanitized); });
    hashes.insert_or_assign(file, crypto::sha256_hex(content));
  }
  return hashes;
}

}  // namespace

fs::path RustAuditSandbox::work_root(const config::Environment& env, const fs::path& default_work_root) {
  const std::optional<std::string> configured = env.text(kWorkRootVariable);
  return configured ? fs::path(*configured) : default_work_root;
}

RustAuditSandbox::RustAuditSandbox(fs::path root, UniqueFd lock, config::Environment env)
    : root_(std::move(root)),
      git_dir_(root_.string() + std::string(kGitDirSuffix)),
      lock_(std::move(lock)),
      env_(std::move(env)),
      artifacts_(std::make_shared<ArtifactStore>()) {}

RustAuditSandbox::RustAuditSandbox(RustAuditSandbox&& other) noexcept
    : root_(std::exchange(other.root_, {})),
      git_dir_(std::exchange(other.git_dir_, {})),
      lock_(std::move(other.lock_)),
      env_(std::move(other.env_)),
      artifacts_(std::move(other.artifacts_)),
      stop_(std::move(other.stop_)) {}

RustAuditSandbox& RustAuditSandbox::operator=(RustAuditSandbox&& other) noexcept {
  if (this != &other) {
    RustAuditSandbox old(std::move(*this));
    root_ = std::exchange(other.root_, {});
    git_dir_ = std::exchange(other.git_dir_, {});
    lock_ = std::move(other.lock_);
    env_ = std::move(other.env_);
    artifacts_ = std::move(other.artifacts_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

RustAuditSandbox::~RustAuditSandbox() {
  // The lock goes last, with the members: until then no sweep takes the folders from under us.
  if (!root_.empty()) remove_tree(root_);
  if (!git_dir_.empty()) remove_tree(git_dir_);
}

RustAuditSandbox RustAuditSandbox::create(config::Environment env, const fs::path& default_work_root) {
  const fs::path work_root = RustAuditSandbox::work_root(env, default_work_root);
  if (env.text(kWorkRootVariable)) {
    create_work_root(work_root);
  } else {
    create_private_work_root(work_root);
  }
  refuse_shared_work_root(work_root);
  refuse_foreign_cargo_configuration(work_root);
  auto [root, lock] = create_locked_sandbox_folder(work_root);
  // Absolute, so that the paths handed to the checks (whose working directory is the root) and
  // to git mean the same from everywhere, an empty work root included.
  std::error_code ec;
  fs::path absolute = fs::absolute(root, ec);
  RustAuditSandbox sandbox(ec ? root : std::move(absolute), std::move(lock), std::move(env));
  for (const char* home : {".home", ".cargo"}) {
    const fs::path path = sandbox.root_ / home;
    if (::mkdir(path.c_str(), 0777) != 0) throw std::system_error(errno, std::system_category());
  }
  if (::mkdir(sandbox.git_dir_.c_str(), 0700) != 0) {
    paths::throw_errno("create Rust audit sandbox " + sandbox.git_dir_.string());
  }
  return sandbox;
}

void RustAuditSandbox::remove_leftover_sandboxes(const config::Environment& env, const fs::path& default_work_root) {
  const fs::path work_root = RustAuditSandbox::work_root(env, default_work_root);
  const fs::path folder = work_root.empty() ? fs::path(".") : work_root;
  std::error_code walk;
  for (fs::directory_iterator it(folder, walk), end; !walk && it != end; it.increment(walk)) {
    const std::string name = it->path().filename().native();
    std::error_code ec;
    if (!sandbox_name(name) || it->symlink_status(ec).type() != fs::file_type::directory) continue;
    if (name.ends_with(kGitDirSuffix)) {
      // A repository goes with its tree (below); one without is what a removal or a death
      // between the two left behind.
      const fs::path tree = folder / name.substr(0, name.size() - kGitDirSuffix.size());
      if (fs::symlink_status(tree, ec).type() == fs::file_type::not_found) remove_tree(it->path());
      continue;
    }
    // A sandbox in use holds its lock, whichever agent on this work root runs it.
    const UniqueFd lock = lock_sandbox_folder(it->path());
    if (lock.get() < 0) continue;
    remove_tree(it->path());
    remove_tree(it->path().string() + std::string(kGitDirSuffix));
  }
}

std::string RustAuditSandbox::record_artifact(std::string_view name, std::string content) {
  const std::uint64_t number = artifacts_->counter.fetch_add(1) + 1;
  std::string id = std::string(name) + "_" + std::to_string(number);
  std::lock_guard lock(artifacts_->mutex);
  artifacts_->payloads.insert_or_assign(id, std::move(content));
  return id;
}

std::map<std::string, std::string> RustAuditSandbox::artifact_payloads() const {
  std::lock_guard lock(artifacts_->mutex);
  return artifacts_->payloads;
}

asio::awaitable<fs::path> RustAuditSandbox::cargo_home_for_policy(std::string policy) const {
  if (policy == "shared_cache") {
    if (const auto shared = env_.text(kSharedCargoHomeVariable)) {
      fs::path path(*shared);
      std::optional<fs::path> found = co_await existing(std::move(path), stop_);
      if (found) co_return std::move(*found);
    }
  }
  co_return root_ / ".cargo";
}

asio::awaitable<std::optional<fs::path>> RustAuditSandbox::rustup_home_for_sandbox() const {
  fs::path candidate;
  if (const auto rustup_home = env_.raw("RUSTUP_HOME")) {
    candidate = *rustup_home;
  } else if (const auto home = env_.raw("HOME")) {
    candidate = fs::path(*home) / ".rustup";
  } else {
    co_return std::nullopt;
  }
  co_return co_await existing(std::move(candidate), stop_);
}

asio::awaitable<std::vector<std::string>> RustAuditSandbox::allowed_workspace_files(bool include_lockfile) const {
  auto list = [root = root_, include_lockfile] { return allowed_workspace_files_of(root, include_lockfile); };
  co_return co_await off_thread(std::move(list));
}

asio::awaitable<void> RustAuditSandbox::record_dependency_hashes(models::RustAuditDependencyReport& report,
                                                                 bool before) const {
  auto hash = [root = root_, files = report.files] { return dependency_hashes(root, files); };
  std::map<std::string, std::string> hashes = co_await off_thread(std::move(hash));
  auto& recorded = before ? report.file_hashes_before : report.file_hashes_after;
  for (auto& [file, digest] : hashes) recorded.insert_or_assign(file, std::move(digest));
}

std::optional<std::string> RustAuditSandbox::suggested_fix_path(std::string_view printed) const {
  fs::path path(printed);
  if (path.is_absolute()) {
    if (!paths::starts_with_components(path, root_)) return std::nullopt;
    path = path.lexically_relative(root_);
  }
  try {
    std::string sanitized = sanitize_rust_archive_path(path.native());
    if (!rust_patch_path_is_allowed(sanitized) || !sanitized.ends_with(".rs")) return std::nullopt;
    return sanitized;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace zarn::rust_audit
