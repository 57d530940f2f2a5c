// The runtime's part in the managed models: the control plane's model actions handed to the
// model manager, with what a staging needs of the inference tools (the downloads and the
// resident server a fresh model is loaded into).

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/config/logging.hpp"
#include "src/model_cache/cache_space.hpp"
#include "src/model_cache/model_actions.hpp"
#include "src/model_cache/source_cache_states.hpp"
#include "src/runtime/llama_cli_runtime.hpp"

namespace zarn::runtime {
namespace {

namespace asio = boost::asio;

// A model download may take long on a slow link; it is never given less than half an hour.
constexpr std::uint64_t kMinWarmupSeconds = 1800;
// What a failed warm-up's error quotes of its output.
constexpr std::size_t kWarmupOutputBytes = 12000;

// The output of a failed warm-up for its error text: standard error first.
std::string warmup_failure_output(const async::ProcessOutput& output) {
  const std::string_view out = text::trim(output.stdout_output.bytes);
  const std::string_view err = text::trim(output.stderr_output.bytes);
  std::string shown;
  if (!err.empty() && !out.empty()) {
    shown = fmt::format("stderr:\n{}\n\nstdout:\n{}", err, out);
  } else if (!err.empty() || !out.empty()) {
    shown = std::string(err.empty() ? out : err);
  } else {
    shown = "no stdout or stderr";
  }
  return text::truncate_text_bytes(shown, kWarmupOutputBytes);
}

// What a staging needs of the runtime, over a clone of it.
class RuntimeModelHost final : public model_cache::ManagedModelHost {
 public:
  explicit RuntimeModelHost(LlamaCliRuntime runtime) : runtime_(std::move(runtime)) {}

  asio::awaitable<void> warm_gguf_repository(std::string repository) const override {
    return runtime_.ensure_hugging_face_model_cached(std::move(repository));
  }
  asio::awaitable<void> warm_mlx_repository(std::string) const override {
    throw Error("the MLX helper is not available in this build");
    co_return;
  }
  asio::awaitable<void> hot_load_resident_model(std::string model_id, std::filesystem::path staged_path) const override {
    return runtime_.hot_load_resident_model(std::move(model_id), std::move(staged_path));
  }

 private:
  LlamaCliRuntime runtime_;
};

}  // namespace

async::Command hugging_face_warmup_command(const std::string& llama_cli_path, const std::string& repository,
                                           std::uint32_t context_size, std::optional<std::uint16_t> threads,
                                           const std::optional<std::string>& gpu_layers) {
  async::Command command{.program = llama_cli_path,
                         .args = {"--hf-repo", repository, "--prompt", "hello", "--n-predict", "1", "--log-disable",
                                  "--no-escape", "--no-display-prompt", "--no-show-timings", "--simple-io",
                                  "--single-turn", "--ctx-size", std::to_string(context_size)}};
  if (threads) command.args.insert(command.args.end(), {"--threads", std::to_string(*threads)});
  if (gpu_layers) command.args.insert(command.args.end(), {"--gpu-layers", *gpu_layers});
  return command;
}

asio::awaitable<async::TaskHandle> LlamaCliRuntime::reconcile_model_actions(
    std::vector<models::NodeModelAction> actions) const {
  model_cache::ModelManager manager{managed_state_, std::make_shared<RuntimeModelHost>(*this)};
  async::TaskHandle worker = co_await model_cache::reconcile_model_actions(std::move(manager), std::move(actions));
  co_return worker;
}

asio::awaitable<void> LlamaCliRuntime::ensure_hugging_face_model_cached(std::string repository) const {
  const std::uint64_t limit_secs = std::max(inference_timeout_secs_, kMinWarmupSeconds);
  async::RunOptions options;
  options.time_limit = async::saturating_seconds(limit_secs);
  async::Command command = hugging_face_warmup_command(llama_cli_path_, repository, context_size_, threads_, gpu_layers_);
  std::optional<async::ProcessOutput> output;
  std::exception_ptr failure;
  try {
    output = co_await async::run(std::move(command), std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(failure, fmt::format("failed to warm Hugging Face model cache for {}", repository));
  }
  if (output->timed_out) throw Error(fmt::format("llama-cli warmup timed out after {}s", limit_secs));
  if (!output->status.success()) {
    const auto code = output->status.code();
    throw Error(fmt::format("llama-cli warmup exited with status {}: {}", code ? fmt::format("Some({})", *code) : "None",
                            warmup_failure_output(*output)));
  }
}

asio::awaitable<void> LlamaCliRuntime::hot_load_resident_model(std::string model_id,
                                                               std::filesystem::path staged_path) const {
  if (!llama_servers_.enabled) co_return;
  spdlog::debug(config::log_line("resident hot-load skipped",
                                 {{"model", model_id},
                                  {"error", "the resident llama-server pool cannot start servers in this build"}}));
  (void)staged_path;
}

std::vector<models::NodeModelCacheStateReport> LlamaCliRuntime::model_cache_states() const {
  return model_cache::model_cache_states(model_sources_);
}

asio::awaitable<telemetry::DiskCapacity> LlamaCliRuntime::disk_capacity_snapshot() const {
  return model_cache::disk_capacity_snapshot(managed_state_);
}

}  // namespace zarn::runtime
