/*
 * The fake host notes each call of the model manager and then runs the test's step for it, if one
 * is set. The rig joins that host to a manager over private folders and feeds it actions as a
 * heartbeat answer would: answer() from the test's thread, answer_meanwhile() from within a step.
 * Tests then read the host's records and the manager's updates.
 */
#include "tests/support/fake_model_host.hpp"

#include "tests/support/run_async.hpp"

namespace zarn::test_support {

// The call is recorded before the step runs, so a step that throws still leaves its entry.
boost::asio::awaitable<void> FakeModelHost::warm_gguf_repository(std::string repository) const {
  warmed.push_back("gguf:" + repository);
  if (gguf_warmup) co_await gguf_warmup(repository);
}

boost::asio::awaitable<void> FakeModelHost::warm_mlx_repository(std::string repository) const {
  warmed.push_back("mlx:" + repository);
  if (mlx_warmup) co_await mlx_warmup(repository);
}

boost::asio::awaitable<void> FakeModelHost::hot_load_resident_model(std::string model_id,
                                                                    std::filesystem::path staged_path) const {
  hot_loaded.emplace_back(std::move(model_id), std::move(staged_path));
  if (on_hot_load) co_await on_hot_load();
}

boost::asio::awaitable<void> FakeModelHost::release_resident_model(model_cache::ModelRuntimeKind kind,
                                                                   std::filesystem::path staged_path) const {
  // The disk is checked before the path is moved into the record, which would leave nothing to
  // check.
  const bool on_disk = std::filesystem::exists(staged_path);
  released.push_back({kind, std::move(staged_path), on_disk});
  co_return;
}

// The manager is built from root and host, so it must stay the last member: members are
// initialised in the order they are declared.
ModelManagerRig::ModelManagerRig()
    : manager{std::make_shared<async::Guarded<model_cache::ManagedRuntimeState>>(
                  test_runtime().executor(), model_cache::ManagedRuntimeState{.enabled = true, .cache_root = root}),
              host} {}

// The first run_async covers the intake only and yields the worker's handle; joining that handle
// makes the records complete before this returns.
void ModelManagerRig::answer(std::vector<models::NodeModelAction> actions) const {
  const async::TaskHandle worker = run_async(model_cache::reconcile_model_actions(manager, std::move(actions)));
  run_async(worker.join());
}

// The handle is dropped unjoined, because this runs inside an action that has yet to finish. The
// caller's list must live until the coroutine has started and copied it.
boost::asio::awaitable<void> ModelManagerRig::answer_meanwhile(const std::vector<models::NodeModelAction>& actions) const {
  std::vector<models::NodeModelAction> offered = actions;
  co_await model_cache::reconcile_model_actions(manager, std::move(offered));
}

// Empties the list as it reads, so a second call returns only updates added since the first.
std::vector<models::NodeModelActionUpdate> ModelManagerRig::take_updates() const {
  return std::exchange(state().updates, {});
}

// The lock lasts only for this statement, so nothing guards the returned reference while the test
// uses it.
model_cache::ManagedRuntimeState& ModelManagerRig::state() const { return *manager.state->try_lock().value(); }

// Each order gets a fresh random id, so two orders for the same model count as separate actions.
models::NodeModelAction stage_order(std::string model, std::string repository, std::optional<std::string> filename,
                                    std::optional<std::string> sha256) {
  return {.action_id = Uuid::random_v4(),
          .model = std::move(model),
          .kind = models::NodeModelActionKind::StageForDemand,
          .artifact = models::ManagedModelArtifact{models::HuggingFaceGguf{
              .repo = std::move(repository), .filename = std::move(filename), .sha256 = std::move(sha256)}}};
}

models::NodeModelAction order(models::NodeModelActionKind kind, std::string model) {
  return {.action_id = Uuid::random_v4(), .model = std::move(model), .kind = kind};
}

}  // namespace zarn::test_support
