#pragma once
// A model manager over a private cache root and hub cache, with a fake of what staging needs
// of the inference tools: warm-ups that run a test's step (writing the hub cache the way the
// download would, or offering the next heartbeat answer meanwhile), a hot-load and a release of
// resident servers that are only recorded, and a fixed disk.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/model_cache/model_actions.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::test_support {

// Set up by the test before any action runs; the worker then calls it from the test runtime's
// threads. Read the records after joining the worker.
class FakeModelHost final : public model_cache::ManagedModelHost {
 public:
  using Step = std::function<boost::asio::awaitable<void>(std::string repository)>;

  boost::asio::awaitable<void> warm_gguf_repository(std::string repository) const override;
  boost::asio::awaitable<void> warm_mlx_repository(std::string repository) const override;
  boost::asio::awaitable<void> hot_load_resident_model(std::string model_id,
                                                       std::filesystem::path staged_path) const override;
  boost::asio::awaitable<void> release_resident_model(model_cache::ModelRuntimeKind kind,
                                                      std::filesystem::path staged_path) const override;
  telemetry::DiskCapacity disk_capacity(const std::filesystem::path&) const override { return disk; }

  Step gguf_warmup;  // none: the warm-up downloads nothing
  Step mlx_warmup;
  std::function<boost::asio::awaitable<void>()> on_hot_load;
  telemetry::DiskCapacity disk;

  mutable std::vector<std::string> warmed;  // "gguf:{repository}" or "mlx:{repository}", in order
  mutable std::vector<std::pair<std::string, std::filesystem::path>> hot_loaded;
  // What was released, in order, and whether its artifact was still on disk at that moment.
  struct Released {
    model_cache::ModelRuntimeKind kind;
    std::filesystem::path staged_path;
    bool still_on_disk;
    bool operator==(const Released&) const = default;
  };
  mutable std::vector<Released> released;
};

struct ModelManagerRig {
  ModelManagerRig();

  // The intake of one heartbeat answer; waits for the worker it started, if any.
  void answer(std::vector<models::NodeModelAction> actions) const;
  // The same from inside a running action (a heartbeat arriving meanwhile); does not wait.
  boost::asio::awaitable<void> answer_meanwhile(const std::vector<models::NodeModelAction>& actions) const;
  std::vector<models::NodeModelActionUpdate> take_updates() const;
  model_cache::ManagedRuntimeState& state() const;  // only while no action runs

  TempDir dir;
  const std::filesystem::path root = dir / "cache";
  const std::filesystem::path hub = dir / "hub";
  ScopedEnv hub_env{"HUGGINGFACE_HUB_CACHE", hub.string()};
  std::shared_ptr<FakeModelHost> host = std::make_shared<FakeModelHost>();
  model_cache::ModelManager manager;
};

// A staging order for `model` from the GGUF repository `repository`.
models::NodeModelAction stage_order(std::string model, std::string repository,
                                    std::optional<std::string> filename = std::nullopt,
                                    std::optional<std::string> sha256 = std::nullopt);
// An order of `kind` (evict or cancel) for `model`.
models::NodeModelAction order(models::NodeModelActionKind kind, std::string model);

}  // namespace zarn::test_support
