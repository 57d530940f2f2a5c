#pragma once
// Where image pulls download to. podman keeps an unfinished download under $TMPDIR (/var/tmp by
// default), leaves it there when it is killed, and a later pull starts again from zero beside it:
// a job's stop or deadline that cuts a long pull, job after job, would fill the disk while the
// image never arrives. So each pull gets a private TMPDIR, a folder of its own in
// `{runtime root}/pulls`, removed when the pull ends in any way; what an agent that died
// mid-pull left there goes when the next host is built.
//
// A running pull holds a shared lock on the pulls folder, and leftovers are cleared only under the
// exclusive lock, taken without waiting: no pull loses its folder to another's clean-up, in this
// process or in another one (the doctor's host, built while the live agent pulls).

#include <filesystem>

#include "core/types/unique_fd.hpp"

namespace zarn::openclaw {

// `{runtime_root}/pulls`.
std::filesystem::path openclaw_pull_downloads_root(const std::filesystem::path& runtime_root);

// The private TMPDIR of one running pull. Not copyable. Blocking.
class OpenClawPullDownload {
 public:
  // Creates the pulls folder when missing and a new folder in it (both owner only), and holds the
  // pulls folder's shared lock until this goes. Throws `Error` "failed to create OpenClaw image
  // download folder {path}" (or "... to open" / "... to lock" it) over the system's text.
  explicit OpenClawPullDownload(const std::filesystem::path& runtime_root);
  // Removes the folder with whatever the pull left in it; a failure is logged.
  ~OpenClawPullDownload();
  OpenClawPullDownload(const OpenClawPullDownload&) = delete;
  OpenClawPullDownload& operator=(const OpenClawPullDownload&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  UniqueFd pulls_lock_;
  std::filesystem::path path_;
};

// Empties the pulls folder of what pulls that no longer run left in it, unless some pull runs now
// (each running pull removes its own folder when it ends). Blocking; never fails: a failure is
// logged.
void remove_abandoned_openclaw_downloads(const std::filesystem::path& runtime_root);

}  // namespace zarn::openclaw
