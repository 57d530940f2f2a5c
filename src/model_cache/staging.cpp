#include "src/model_cache/staging.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/crypto/sha256_pin.hpp"
#include "core/error/error.hpp"
#include "src/async/offload.hpp"
#include "src/async/task.hpp"
#include "src/config/logging.hpp"
#include "src/model_cache/cache_space.hpp"
#include "src/model_cache/hugging_face_cache.hpp"
#include "src/model_cache/managed_names.hpp"
#include "src/model_cache/staged_artifacts.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"

namespace zarn::model_cache {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

using models::ManagedModelInventoryState;

// The parts of an order's artifact a staging works from.
struct ArtifactOrder {
  ModelRuntimeKind kind = ModelRuntimeKind::Gguf;
  std::string repository;
  std::optional<std::string> revision;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
};

ArtifactOrder artifact_order(const models::ManagedModelArtifact& artifact) {
  return std::visit(
      [](const auto& hub) {
        const bool mlx = std::is_same_v<std::decay_t<decltype(hub)>, models::HuggingFaceMlx>;
        return ArtifactOrder{mlx ? ModelRuntimeKind::Mlx : ModelRuntimeKind::Gguf, hub.repo, hub.revision,
                             hub.filename, hub.sha256};
      },
      artifact.value);
}

// What comes from the control plane is checked before anything is downloaded: the model id
// names a directory of the cache, the repository goes on a tool's command line, and a digest
// that cannot be read would leave a copy nobody can verify.
void check_order(const std::string& model_id, const ArtifactOrder& order) {
  if (!is_valid_managed_model_id(model_id)) throw Error(std::string(kInvalidModelIdText));
  check_repository_name(order.repository);
  if (order.sha256) {
    with_context(fmt::format("invalid staged artifact sha256 '{}'", *order.sha256),
                 [&] { crypto::normalize_sha256_pin(*order.sha256); });
  }
}

// The model's staged path when it is staged or in use.
std::optional<fs::path> staged_path_of(const ManagedRuntimeState& managed, const std::string& model_id) {
  const auto entry = managed.inventory.find(model_id);
  if (entry == managed.inventory.end()) return std::nullopt;
  const ManagedLocalModel& model = entry->second;
  const bool staged = model.state == ManagedModelInventoryState::Staged || model.state == ManagedModelInventoryState::InUse;
  return staged ? std::optional(model.staged_path) : std::nullopt;
}

// The model's entry when it is staged or in use and its artifact is there. The artifact is looked
// at off the I/O thread with the lock free (its mount may not answer), and the entry again after.
asio::awaitable<std::optional<ModelActionCompleted>> already_staged(const SharedManagedState& state,
                                                                    const std::string& model_id) {
  std::optional<fs::path> path;
  {
    auto managed = co_await state->lock();
    path = staged_path_of(*managed, model_id);
  }
  if (!path || !co_await paths::metadata_readable_off_thread(*path)) co_return std::nullopt;
  auto managed = co_await state->lock();
  if (staged_path_of(*managed, model_id) != path) co_return std::nullopt;
  co_return ModelActionCompleted{ManagedModelInventoryState::Staged, managed->inventory.at(model_id).cached_bytes,
                                 "model already staged locally"};
}

asio::awaitable<void> warm_up(const ModelManager& manager, const ArtifactOrder& order) {
  if (order.kind == ModelRuntimeKind::Gguf) {
    co_await manager.host->warm_gguf_repository(order.repository);
  } else {
    co_await manager.host->warm_mlx_repository(order.repository);
  }
}

// Blocking: what the warm-up left in the hub cache (the GGUF file, or the MLX snapshot
// directory), checked against the order's file name.
fs::path locate_download(const ArtifactOrder& order) {
  const std::optional<fs::path> located =
      order.kind == ModelRuntimeKind::Gguf
          ? resolve_hugging_face_cached_model_path_with_artifact(order.repository, order.revision, order.filename)
          : resolve_hugging_face_cached_snapshot_path_with_revision(order.repository, order.revision);
  if (!located) {
    throw Error(fmt::format("model '{}' was not found in the Hugging Face cache after warmup", order.repository));
  }
  if (order.filename) ensure_staged_artifact_filename(*located, *order.filename);
  return *located;
}

// Blocking: the model's directory made and the download copied into place, checked against
// the order's digest before it gets its final name.
PlacedArtifact copy_into_cache(const fs::path& root, const fs::path& source, const fs::path& destination,
                               const std::optional<std::string>& sha256) {
  const fs::path model_dir = destination.parent_path();
  ensure_inside_cache_root(root, model_dir);
  std::error_code error;
  fs::create_directories(model_dir, error);
  if (error) {
    paths::throw_os_error(fmt::format("failed to create managed model directory {}", paths::path_text(model_dir)), error);
  }
  return stage_artifact_path(root, source, destination, sha256);
}

// Blocking: whether the copy already in place passes the order's digest (none given: it does).
// One that cannot be read does not.
bool passes_check_in_place(const fs::path& destination, const std::optional<std::string>& sha256) {
  if (!sha256) return true;
  try {
    verify_staged_artifact_sha256(destination, *sha256);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The copy of the download, for a first staging or in place of one that no longer passes the
// order's digest (a new revision under the same file name). The copy in place serves until the
// checked new one replaces it; then its resident servers, which hold the old bytes, are
// stopped. When the new copy fails too, the one in place is removed, its resident servers
// stopped first, before the failure is reported, so that no one serves bytes the order refused.
// A failure after the new copy took its name (its folder's entry not flushed) is reported, and
// the checked copy stays.
asio::awaitable<void> copy_download(ModelManager manager, fs::path root, fs::path located, fs::path destination,
                                    ArtifactOrder order, bool replacing_refused_copy) {
  PlacedArtifact placed;
  auto copy = [&] { placed = copy_into_cache(root, located, destination, order.sha256); };
  const std::exception_ptr failure = co_await async::failure_of(async::offload(std::move(copy)));
  if (!failure) {
    if (placed.replaced) co_await manager.host->release_resident_model(order.kind, destination);
    if (placed.after_placing) std::rethrow_exception(placed.after_placing);
    co_return;
  }
  co_await async::throw_if_cancelled();
  if (!replacing_refused_copy) std::rethrow_exception(failure);
  auto removal = release_and_remove_staged_artifact(manager, root, destination, order.kind);
  const std::exception_ptr not_removed = co_await async::failure_of(std::move(removal));
  if (not_removed) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(not_removed, format_error_chain(failure));
  }
  std::rethrow_exception(failure);
}

// Blocking: every entry of the destination's directory but the destination, and whether it is
// a directory (an MLX artifact).
std::vector<std::pair<fs::path, bool>> other_artifacts(const fs::path& destination) {
  std::vector<std::pair<fs::path, bool>> others;
  std::error_code error;
  for (fs::directory_iterator entries(destination.parent_path(), error), end; !error && entries != end;
       entries.increment(error)) {
    if (entries->path() == destination) continue;
    std::error_code type_error;
    others.emplace_back(entries->path(), entries->is_directory(type_error));
  }
  return others;
}

// Every other artifact of the model (older copies, leftover partial copies), with the resident
// servers of each stopped first, so that the disk holds what the inventory reports. A failure
// is logged; the staging stands.
asio::awaitable<void> remove_other_artifacts(ModelManager manager, fs::path root, fs::path destination) {
  auto list = [&destination] { return other_artifacts(destination); };
  const std::vector<std::pair<fs::path, bool>> others = co_await async::offload(std::move(list));
  for (const auto& [path, directory] : others) {
    auto removal = release_and_remove_staged_artifact(manager, root, path,
                                                      directory ? ModelRuntimeKind::Mlx : ModelRuntimeKind::Gguf);
    const std::exception_ptr failure = co_await async::failure_of(std::move(removal));
    if (!failure) continue;
    co_await async::throw_if_cancelled();
    spdlog::warn(config::log_line("failed to remove an older staged artifact", {{"error", format_error_chain(failure)}}));
  }
}

}  // namespace

asio::awaitable<ModelActionOutcome> stage_managed_model(ModelManager manager, models::NodeModelAction action) {
  const auto started = std::chrono::steady_clock::now();
  const SharedManagedState& state = manager.state;
  const std::string before_warmup = "before warmup";
  if (auto canceled = co_await checkpoint_stage_cancellation(state, action, before_warmup)) co_return std::move(*canceled);
  if (auto staged = co_await already_staged(state, action.model)) co_return std::move(*staged);
  if (!action.artifact) throw Error("managed model action omitted artifact descriptor");
  const ArtifactOrder order = artifact_order(*action.artifact);
  check_order(action.model, order);
  if (auto canceled = co_await checkpoint_stage_cancellation(state, action, before_warmup)) co_return std::move(*canceled);

  DiskMeasure measure = [host = manager.host](const fs::path& directory) { return host->disk_capacity(directory); };
  const telemetry::DiskCapacity disk = co_await disk_capacity_snapshot(state, std::move(measure));
  co_await ensure_space_for_managed_stage(manager, action.model, action.expected_size_bytes.value_or(0),
                                          disk.available_bytes);
  co_await warm_up(manager, order);
  const std::string after_warmup = "after warmup";
  if (auto canceled = co_await checkpoint_stage_cancellation(state, action, after_warmup)) co_return std::move(*canceled);

  auto locate = [order] { return locate_download(order); };
  const fs::path located = co_await async::offload_abandonable(std::move(locate));
  if (!located.has_filename()) throw Error(fmt::format("staged source file for '{}' had no filename", action.model));

  fs::path root;
  fs::path destination;
  bool copy_needed = true;
  {
    auto managed = co_await state->lock();
    root = managed->cache_root;
    destination = root / action.model / located.filename();
    const auto entry = managed->inventory.find(action.model);
    copy_needed = entry == managed->inventory.end() || entry->second.staged_path != destination;
  }
  if (!copy_needed) copy_needed = !co_await paths::metadata_readable_off_thread(destination);
  // Whatever carries the final name has passed the digest check, so a staging that stops at any
  // moment leaves nothing unchecked for the scan at the next start to take as staged.
  bool refused_in_place = false;
  if (!copy_needed) {
    auto check = [&] { return passes_check_in_place(destination, order.sha256); };
    const bool passes = co_await async::offload(std::move(check));
    refused_in_place = !passes;
  }
  if (copy_needed || refused_in_place) {
    co_await copy_download(manager, root, located, destination, order, refused_in_place);
  }
  auto measure_size = [&] { return staged_path_size_bytes(destination); };
  const std::uint64_t size = co_await async::offload(std::move(measure_size));

  {
    const UtcTime now = UtcTime::now();
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto managed = co_await state->lock();
    managed->inventory[action.model] = ManagedLocalModel{
        .state = ManagedModelInventoryState::Staged,
        .kind = order.kind,
        .staged_path = destination,
        .cached_bytes = size,
        .last_used_at = now,
        .failure = std::nullopt,
        .readiness = models::ManagedModelReadinessReport{.ready = true,
                                                         .checked_at = now,
                                                         .latency_ms = static_cast<std::uint64_t>(latency.count()),
                                                         .probe_kind = "stage_artifact_warmup",
                                                         .message = "artifact staged and warmup completed"},
    };
  }
  co_await remove_other_artifacts(manager, root, destination);
  if (order.kind == ModelRuntimeKind::Gguf) co_await manager.host->hot_load_resident_model(action.model, destination);
  co_return ModelActionCompleted{ManagedModelInventoryState::Staged, size, "staged model artifact"};
}

}  // namespace zarn::model_cache
