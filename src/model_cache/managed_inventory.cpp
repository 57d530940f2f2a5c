/*
 * Rebuilds the list of staged models from what lies on disk, and clears away what interrupted
 * copies left there. The scan walks the cache root, picks one artifact from each model directory
 * and turns it into an inventory entry; the cleanup first collects the leftovers inside the model
 * folders and then deletes them. The two share no state and treat failure differently: the scan
 * throws at the first thing it cannot read, so its caller gets no half-filled inventory, while a
 * removal that fails is logged and the next one is tried.
 */
#include "src/model_cache/managed_inventory.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/config/logging.hpp"
#include "src/model_cache/managed_names.hpp"
#include "src/model_cache/staged_artifacts.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::model_cache {
namespace fs = std::filesystem;
namespace {

// Replaces invalid UTF-8, so the result suits messages, logs and model ids but may no longer name
// the file; file calls use the path itself.
std::string shown(const fs::path& path) { return json::utf8::to_valid_lossy(path.native()); }

// Calls `visit` with every entry of `directory`; `list_context` names a failure to open it and
// `entry_context` one to step to the next entry.
template <class Visit>
void for_each_entry(const fs::path& directory, const std::string& list_context, const std::string& entry_context,
                    Visit&& visit) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) paths::throw_os_error(list_context, error);
  // An increment that fails turns the iterator into the end iterator, so the loop stops and the
  // check after it tells an error from a normal end.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    visit(*entries);
  }
  if (error) paths::throw_os_error(entry_context, error);
}

struct StagedCandidate {
  fs::path path;
  bool directory = false;
  UtcTime modified;
};

// The newest regular file or directory inside one model's directory, "partial" copies left out.
std::optional<StagedCandidate> newest_staged_artifact(const fs::path& model_dir) {
  std::optional<StagedCandidate> newest;
  for_each_entry(model_dir, fmt::format("failed to inspect managed model directory {}", shown(model_dir)),
                 fmt::format("failed to read staged managed model entry in {}", shown(model_dir)),
                 [&](const fs::directory_entry& entry) {
                   const fs::path& path = entry.path();
                   struct stat metadata {};
                   // Describes a link itself, not its target, so a link counts as neither a
                   // directory nor a regular file below and is passed over.
                   if (::lstat(path.c_str(), &metadata) != 0) {
                     paths::throw_errno(fmt::format("failed to inspect staged managed model artifact {}", shown(path)));
                   }
                   // The last extension decides: "m.gguf.partial" is skipped, "m.partial.gguf" is
                   // not.
                   if (path.extension() == ".partial") return;
                   const bool directory = S_ISDIR(metadata.st_mode);
                   if (!directory && !S_ISREG(metadata.st_mode)) return;
                   const UtcTime modified = UtcTime::from_unix(metadata.st_mtim.tv_sec,
                                                               static_cast<std::uint32_t>(metadata.st_mtim.tv_nsec));
                   // The comparison is strict: with times 5, 9 and 9, the second entry replaces
                   // the first and the third changes nothing.
                   if (!newest || modified > newest->modified) newest = StagedCandidate{path, directory, modified};
                 });
  return newest;
}

}  // namespace

ManagedInventory scan_managed_inventory(const fs::path& cache_root) {
  ManagedInventory inventory;
  std::error_code error;
  fs::directory_iterator entries(cache_root, error);
  // Has to come before the general check, which would turn a cache root not yet created into an
  // exception.
  if (error == std::errc::no_such_file_or_directory) return inventory;
  if (error) paths::throw_os_error(fmt::format("failed to read managed model cache root {}", shown(cache_root)), error);
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    // A link to a directory reports as a link and is left out. Success clears `error`, so the
    // check after the loop sees the outcome of the last increment.
    const fs::file_status status = entry.symlink_status(error);
    if (error) {
      paths::throw_os_error(fmt::format("failed to inspect managed model cache entry {}", shown(entry.path())), error);
    }
    if (!fs::is_directory(status)) continue;
    const std::string id(text::trim(shown(entry.path().filename())));
    if (id.empty()) continue;
    const std::optional<StagedCandidate> artifact = newest_staged_artifact(entry.path());
    if (!artifact) continue;
    // The path comes from the listing and not from the id, which was trimmed and repaired and may
    // differ from the directory's name. The artifact's modification time stands in for its last
    // use.
    inventory[id] = ManagedLocalModel{
        .state = models::ManagedModelInventoryState::Staged,
        .kind = artifact->directory ? ModelRuntimeKind::Mlx : ModelRuntimeKind::Gguf,
        .staged_path = artifact->path,
        .cached_bytes = staged_path_size_bytes(artifact->path),
        .last_used_at = artifact->modified,
    };
  }
  if (error) {
    paths::throw_os_error(fmt::format("failed to read entry inside managed model cache root {}", shown(cache_root)), error);
  }
  return inventory;
}

namespace {

// The entry's own type, links not followed; none when it cannot be read.
fs::file_type own_type(const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_status status = entry.symlink_status(error);
  return error ? fs::file_type::none : status.type();
}

// The copies in progress and retired directories in the folders the manager makes under
// `cache_root`: its files and directories (never links) whose extension is "partial".
std::vector<fs::path> partial_entries(const fs::path& cache_root, std::error_code& error) {
  std::vector<fs::path> found;
  for (fs::directory_iterator models(cache_root, error), end; !error && models != end; models.increment(error)) {
    // Stricter than the scan, which takes a directory with any non-blank name: a folder "my
    // models" can be listed as a model, but nothing in it is collected for deletion, because a
    // valid id holds no space.
    if (own_type(*models) != fs::file_type::directory || !is_valid_managed_model_id(models->path().filename().native())) {
      continue;
    }
    for (fs::directory_iterator entries(models->path(), error); !error && entries != end; entries.increment(error)) {
      const fs::file_type type = own_type(*entries);
      if (entries->path().extension() == ".partial" &&
          (type == fs::file_type::regular || type == fs::file_type::directory)) {
        found.push_back(entries->path());
      }
    }
  }
  return found;
}

}  // namespace

void remove_stale_partial_copies(const config::Cli& cli) {
  if (!cli.managed_models_enabled()) return;
  const fs::path cache_root = cli.model_cache_root_path();
  std::error_code error;
  const std::vector<fs::path> stale = partial_entries(cache_root, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    spdlog::warn(config::log_line("failed to look for stale partial model copies",
                                  {{"path", shown(cache_root)}, {"error", error.message()}}));
  }
  // Deletion waits until the listing is over, since it is unspecified whether a directory iterator
  // still shows entries removed while it is open. Entries found before a listing error are removed
  // too.
  for (const fs::path& path : stale) {
    std::error_code removal;
    // Links inside a leftover directory are removed as links; their targets stay.
    fs::remove_all(path, removal);
    if (removal) {
      spdlog::warn(config::log_line("failed to remove stale partial model copy",
                                    {{"path", shown(path)}, {"error", removal.message()}}));
    } else {
      spdlog::info(config::log_line("removed stale partial model copy", {{"path", shown(path)}}));
    }
  }
}

}  // namespace zarn::model_cache
