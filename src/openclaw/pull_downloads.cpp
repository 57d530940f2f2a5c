/*
 * Gives an image pull a randomly named folder under `pulls` for as long as an
 * `OpenClawPullDownload` lives. The constructor locks `pulls` before making the folder, and the
 * destructor deletes the folder before the lock goes. Clean-up takes the same lock in exclusive
 * mode, so the two exclude each other only because both lock the one `pulls` directory.
 */
#include "src/openclaw/pull_downloads.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <system_error>

#include "core/types/uuid.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/paths/file_tree.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;

// Creates `folder` when missing and makes it private.
void create_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error here, so later pulls pass through and have its
  // permissions set again.
  if (ec) paths::throw_os_error(fmt::format("failed to create OpenClaw image download folder {}", folder.string()), ec);
  paths::restrict_directory_owner_only(folder);
}

UniqueFd open_folder(const fs::path& folder) {
  // A flock belongs to the open file, which child processes inherit; without O_CLOEXEC a started
  // program could keep the lock after this descriptor closes.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    paths::throw_errno(fmt::format("failed to open OpenClaw image download folder {}", folder.string()));
  }
  return fd;
}

// flock(2), again after a signal; false when `operation` holds LOCK_NB and the lock is held
// elsewhere.
bool lock_folder(const UniqueFd& fd, int operation, const fs::path& folder) {
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    paths::throw_errno(fmt::format("failed to lock OpenClaw image download folder {}", folder.string()));
  }
  return true;
}

}  // namespace

fs::path openclaw_pull_downloads_root(const fs::path& runtime_root) { return runtime_root / "pulls"; }

OpenClawPullDownload::OpenClawPullDownload(const fs::path& runtime_root) {
  const fs::path pulls = openclaw_pull_downloads_root(runtime_root);
  create_private_folder(pulls);
  pulls_lock_ = open_folder(pulls);
  // Without LOCK_NB this waits out a running clean-up, so the result can only be true and is
  // ignored.
  lock_folder(pulls_lock_, LOCK_SH, pulls);
  // Made under the lock: a clean-up cannot take the folder between its making and its use.
  path_ = pulls / Uuid::random_v4().to_simple_string();
  create_private_folder(path_);
}

OpenClawPullDownload::~OpenClawPullDownload() {
  std::error_code ec;
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
  if (ec) {
    spdlog::warn(config::log_line("failed to remove OpenClaw image download folder",
                                  {{"folder", path_.string()}, {"error", ec.message()}}));
  }
}

void remove_abandoned_openclaw_downloads(const fs::path& runtime_root) {
  const fs::path pulls = openclaw_pull_downloads_root(runtime_root);
  try {
    std::error_code ec;
    if (!fs::exists(pulls, ec)) return;
    const UniqueFd lock = open_folder(pulls);
    if (!lock_folder(lock, LOCK_EX | LOCK_NB, pulls)) return;
    // Only the entries go, never `pulls` itself: a recreated folder would be a different file to
    // lock, and holders of the old one would no longer exclude clean-up.
    for (const fs::directory_entry& entry : fs::directory_iterator(pulls)) fs::remove_all(entry.path());
  } catch (const std::exception& error) {
    spdlog::warn(config::log_line("failed to remove abandoned OpenClaw image downloads",
                                  {{"folder", pulls.string()}, {"error", config::format_error_detail(error)}}));
  }
}

}  // namespace zarn::openclaw
