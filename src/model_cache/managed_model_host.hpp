#pragma once
// What the model manager needs of the layers above it (the inference tools' downloads, and the
// resident servers that hold a staged model open), and the manager's handle on its state and
// that host, which the intake, the worker, staging and eviction share.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "src/model_cache/managed_state.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/telemetry/disk_capacity.hpp"

namespace zarn::model_cache {

// Thread-safe: shared by the worker and whoever made it.
class ManagedModelHost {
 public:
  virtual ~ManagedModelHost() = default;
  // Has llama-cli download the repository into the Hugging Face hub cache; throws its error,
  // which names the repository.
  virtual boost::asio::awaitable<void> warm_gguf_repository(std::string repository) const = 0;
  // Has the MLX helper download the repository into the hub cache; throws its error ("failed to
  // warm MLX Hugging Face model cache for {repository}" over the helper run's).
  virtual boost::asio::awaitable<void> warm_mlx_repository(std::string repository) const = 0;
  // Loads a freshly staged GGUF model into a resident server when resident servers are on;
  // never fails (a failure is logged and the staging goes on).
  virtual boost::asio::awaitable<void> hot_load_resident_model(std::string model_id,
                                                               std::filesystem::path staged_path) const = 0;
  // Stops and forgets every resident server or helper of the staged artifact at `staged_path`
  // (one still answering a job ends when that job lets go of it), and keeps one that is still
  // starting from ever joining the pool. A removed file stays on disk for as long as a process
  // keeps it open, and a server of a model that is gone, or replaced, serves no one. Never fails.
  virtual boost::asio::awaitable<void> release_resident_model(ModelRuntimeKind kind,
                                                              std::filesystem::path staged_path) const = 0;
  // The disk holding `directory`; blocking. The host's own mount table unless overridden.
  virtual telemetry::DiskCapacity disk_capacity(const std::filesystem::path& directory) const;
};

// Copies share both.
struct ModelManager {
  SharedManagedState state;
  std::shared_ptr<const ManagedModelHost> host;
};

// Releases the resident servers of the staged artifact at `path` (of `kind`), removes it on the
// blocking pool in the path's lane when it is there (see remove_staged_artifact_path), and
// releases them again, for a server that started in between. Throws the removal's error; a
// cancelled caller leaves a removal that hangs.
boost::asio::awaitable<void> release_and_remove_staged_artifact(ModelManager manager, std::filesystem::path root,
                                                                std::filesystem::path path, ModelRuntimeKind kind);

}  // namespace zarn::model_cache
