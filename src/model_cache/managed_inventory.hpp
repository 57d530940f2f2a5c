#pragma once
// The managed models on disk: one directory per model id under the model cache root, holding the
// staged artifact (a GGUF file or an MLX directory); copies still in progress carry the
// extension "partial". Loading the cache root gives the inventory the managed-model state
// starts from.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/models/node_inventory.hpp"
#include "core/types/utc_time.hpp"
#include "src/config/cli.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::model_cache {

// One managed model as the node knows it.
struct ManagedLocalModel {
  models::ManagedModelInventoryState state = models::ManagedModelInventoryState::Missing;
  ModelRuntimeKind kind = ModelRuntimeKind::Gguf;
  std::filesystem::path staged_path;  // a file for GGUF, a directory for MLX
  std::uint64_t cached_bytes = 0;
  std::optional<UtcTime> last_used_at;
  std::optional<std::string> failure;
  std::optional<models::ManagedModelReadinessReport> readiness;
  bool operator==(const ManagedLocalModel&) const = default;
};

// Managed models by model id.
using ManagedInventory = std::map<std::string, ManagedLocalModel>;

// The staged models under `cache_root`: for each directory whose name (invalid UTF-8 replaced,
// trimmed) is not blank, its newest regular file or directory (by modification time, the first
// listed on a tie; "partial" entries, links and special files skipped) as a staged model, MLX
// when it is a directory; directories without one are left out. A root that does not exist
// gives an empty inventory. Throws `Error` naming the root, entry or artifact that could not be
// read ("failed to read managed model cache root {}", "failed to read entry inside managed model
// cache root {}", "failed to inspect managed model cache entry {}", "failed to inspect managed
// model directory {}", "failed to read staged managed model entry in {}", "failed to inspect
// staged managed model artifact {}") and the errors of `staged_path_size_bytes`. Blocking.
ManagedInventory scan_managed_inventory(const std::filesystem::path& cache_root);

// What a staging or a removal stopped midway (the agent killed, the power lost) left in the
// model cache root of `cli`, removed with everything in it: the entries with the extension
// "partial" (copies in progress and retired directories, see staged_artifacts.hpp), files or
// directories but no links, in the folders the manager makes (one per valid model id) and only
// while the manager is on. An operator's own folder or file there, or a cache root shared with
// other tools while the control plane manages nothing, is never touched. Only for the agent's
// start, before any staging can run: another agent's copy in progress would go too. Each removal
// is logged; what cannot be listed or removed is logged as a warning and left for the next
// start. Blocking.
void remove_stale_partial_copies(const config::Cli& cli);

}  // namespace zarn::model_cache
