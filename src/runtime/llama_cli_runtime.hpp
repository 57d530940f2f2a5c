#pragma once
// src/runtime: the node's execution engine `LlamaCliRuntime`, built once per process from the
// configuration: the inference settings every job path reads, the configured model sources, and
// shared handles to all mutable state (token-count and prompt-render caches, the resident
// llama-server and MLX worker pools, the managed-model state, the host-telemetry sampler and the
// OpenClaw host). It renders chat requests into prompts, counts tokens, resolves a job's model,
// and works out the execution profile and the job concurrency cap.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/heartbeat_answer.hpp"
#include "core/models/heartbeat_request.hpp"
#include "core/models/job_claim.hpp"
#include "core/models/host_telemetry.hpp"
#include "core/models/node_capabilities.hpp"
#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "src/async/guarded.hpp"
#include "src/async/kept_measure.hpp"
#include "src/async/process.hpp"
#include "src/async/task.hpp"
#include "src/backends/llama/llama_args.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "src/backends/llama/text_generation.hpp"
#include "src/backends/mlx/mlx_worker_pool.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/config/cli.hpp"
#include "src/config/environment.hpp"
#include "src/config/refreshed_value.hpp"
#include "src/execution/execution_outcome.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/prepared_job.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/managed_state.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "src/runtime/runtime_caches.hpp"
#include "src/rust_audit/artifact_transfer.hpp"
#include "src/telemetry/disk_capacity.hpp"
#include "src/telemetry/host_sampler.hpp"

namespace zarn::runtime {

using model_cache::ModelSource;
using model_cache::ModelSourceTable;

// The inference backends a node can offer, in the order it names them.
enum class RuntimeBackend { LlamaCpp, Mlx };
// "llama.cpp" or "mlx".
std::string_view runtime_backend_text(RuntimeBackend backend) noexcept;

// What `from_config` reads from the disk and the host before the runtime is assembled; tests
// give their own.
struct RuntimeInputs {
  ModelSourceTable model_sources;
  model_cache::ManagedInventory managed_inventory;
  // Null when the OpenClaw runtime host is off.
  std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host;
};

// A copy (a clone) copies the settings and the model-source map and shares everything mutable,
// so every copy of one process sees the same caches, pools, managed state, telemetry sampler and
// OpenClaw runtimes; take one per task. Thread-safe: the settings never change after
// construction, and each shared object brings its own lock. What an asynchronous method takes by
// reference must outlive the awaited call.
class LlamaCliRuntime {
 public:
  using SharedTokenCountCache = std::shared_ptr<async::Guarded<TokenCountCache>>;
  using SharedPromptRenderCache = std::shared_ptr<async::Guarded<PromptRenderCache>>;

  // The runtime the configuration describes: with `llama_prompt_cache_dir`, `llama-cli` checked
  // to take the prompt-cache flags; the model sources parsed from `model_sources`, the model
  // cache root created (with its parents) and scanned for staged models, the OpenClaw host when
  // it is switched on (after its preflight, which never fails the runtime). Throws the first
  // error as it is: the refused prompt cache (see ensure_llama_cli_takes_prompt_cache), a
  // model-source error, "failed to create managed model cache root at {root}" over the
  // system's text, or a scan error. Blocking: run it off the io threads.
  // `executor` serves the shared objects' asynchronous locks.
  static LlamaCliRuntime from_config(const config::Cli& cli, const boost::asio::any_io_executor& executor);

  // Assembles the runtime from what `from_config` read; touches no file. Out-of-range options
  // are clamped: `max_completion_output_bytes` and `mlx_resident_worker_count` to at least 1,
  // the prompt-render cache to at least 128 entries. Reads ZARN_LLAMA_EMBEDDING_PATH from `env`
  // and takes a first host-telemetry reading; `env` is kept for the switches read at every job.
  LlamaCliRuntime(const config::Cli& cli, const boost::asio::any_io_executor& executor, RuntimeInputs inputs,
                  const config::Environment& env = config::Environment::process());

  // Settings, copied on clone and never changed.
  const std::string& llama_cli_path() const noexcept { return llama_cli_path_; }
  const std::string& llama_tokenize_path() const noexcept { return llama_tokenize_path_; }
  const std::string& mlx_python_path() const noexcept { return mlx_python_path_; }
  // ZARN_LLAMA_EMBEDDING_PATH exactly as set when it is valid text and not blank, else
  // "llama-embedding".
  const std::string& llama_embedding_path() const noexcept { return llama_embedding_path_; }
  const ModelSourceTable& model_sources() const noexcept { return model_sources_; }
  bool llama_server_cache_prompt() const noexcept { return llama_server_cache_prompt_; }
  bool llama_flash_attn() const noexcept { return llama_flash_attn_; }
  const std::optional<std::string>& llama_cache_type_k() const noexcept { return llama_cache_type_k_; }
  const std::optional<std::string>& llama_cache_type_v() const noexcept { return llama_cache_type_v_; }
  std::optional<std::uint32_t> llama_batch_size() const noexcept { return llama_batch_size_; }
  std::optional<std::uint32_t> llama_ubatch_size() const noexcept { return llama_ubatch_size_; }
  const std::optional<std::string>& llama_rpc_servers() const noexcept { return llama_rpc_servers_; }
  const std::optional<std::string>& llama_tensor_split() const noexcept { return llama_tensor_split_; }
  // Trimmed; none when the option is absent or blank.
  const std::optional<std::string>& llama_prompt_cache_dir() const noexcept { return llama_prompt_cache_dir_; }
  bool llama_prompt_cache_all() const noexcept { return llama_prompt_cache_all_; }
  bool adaptive_context() const noexcept { return adaptive_context_; }
  std::uint32_t context_size() const noexcept { return context_size_; }
  std::uint32_t min_context_size() const noexcept { return min_context_size_; }
  std::optional<std::uint16_t> threads() const noexcept { return threads_; }
  const std::optional<std::string>& gpu_layers() const noexcept { return gpu_layers_; }
  std::uint64_t inference_timeout_secs() const noexcept { return inference_timeout_secs_; }
  // At least 1.
  std::size_t max_completion_output_bytes() const noexcept { return max_completion_output_bytes_; }
  std::chrono::nanoseconds progress_update_min_interval() const noexcept { return progress_update_min_interval_; }
  // Where Rust audits make their sandboxes unless ZARN_RUST_AUDIT_WORK_ROOT says otherwise.
  const std::filesystem::path& rust_audit_work_root() const noexcept { return rust_audit_work_root_; }
  // Removes the sandboxes an earlier run of the agent left when it was killed mid-audit. Blocks
  // on the disk; for the agent's start, before any job runs.
  void remove_leftover_rust_audit_sandboxes() const;

  // Shared on clone.
  const SharedTokenCountCache& token_count_cache() const noexcept { return token_count_cache_; }
  const SharedPromptRenderCache& prompt_render_cache() const noexcept { return prompt_render_cache_; }
  const std::shared_ptr<backends::MlxWorkerPool>& mlx_workers() const noexcept { return mlx_workers_; }
  const backends::LlamaServerPool& llama_servers() const noexcept { return llama_servers_; }
  const model_cache::SharedManagedState& managed_state() const noexcept { return managed_state_; }
  // Null when the OpenClaw runtime host is off.
  const openclaw::OpenClawRuntimeSupervisor* openclaw_host() const noexcept { return openclaw_host_.get(); }
  const std::shared_ptr<telemetry::HostTelemetrySampler>& telemetry_sampler() const noexcept {
    return telemetry_sampler_;
  }

  // The number of jobs the node runs at once, worked out afresh at every call: max(1,
  // `max_concurrent_jobs`), and, when resident MLX workers are on and a configured source is
  // an MLX model, no more than the configured worker count and the pool's current effective
  // limit. At least 1; does not wait.
  std::uint16_t effective_max_concurrent_jobs(const config::Cli& cli) const;

  // How the node executes jobs: its backends joined by "+", the SHA-256 of its sorted model
  // entries ("{id}={descriptor}" per configured source, "{id}=managed:{path}" per managed model),
  // the first quantization hint, the configured context size and the tokenizer tool. The backend
  // probes run on the blocking pool, with no lock held and stdin from /dev/null, as
  // `llama_tools_work` and `mlx_runtime_available` say.
  boost::asio::awaitable<models::NodeExecutionProfile> execution_profile() const;

  // The backend of every configured source, plus llama.cpp when `llama_tools_work` holds (asked
  // only without a GGUF source), plus MLX when `mlx_runtime_available` holds (asked only without
  // an MLX source), each probe with a time limit of 30 s, in the order llama.cpp, MLX, without
  // duplicates. Each probe's outcome is the one kept from its last run on the blocking pool, at
  // most a few seconds old while the probes answer; only the first caller waits for one (a
  // minute at most; cancellable), and a probe that does not answer by then counts as failed
  // until it does.
  boost::asio::awaitable<std::vector<RuntimeBackend>> supported_runtime_backends() const;

  // Whether both `llama_cli_path` and `llama_tokenize_path` answer "--help" within `time_limit`
  // each (the second asked only when the first did). Every heartbeat asks, and two tool starts
  // are most of an idle agent's work: so the outcome is shared by every copy of the runtime and
  // reused for ten minutes while the search path and both tool files (as a start would find them:
  // device, inode, size, mode and modification time) stay the same; a tool replaced, removed or
  // found elsewhere is probed at the next call. Blocking: off the io threads. Thread-safe.
  bool llama_tools_work(std::chrono::milliseconds time_limit) const;

  // Whether `mlx_python_path` runs the MLX helper's probe successfully (see
  // backends/mlx/mlx_helper.hpp), with `time_limit` for each of its two runs when given. The
  // probe imports mlx_lm and transformers, seconds of work on a Mac, and every heartbeat asks:
  // so its outcome is shared by every copy of the runtime and reused for ten minutes while the
  // search path stays the same. Blocking: off the io threads. Thread-safe; callers asking
  // together share one probe.
  bool mlx_runtime_available(std::optional<std::chrono::milliseconds> time_limit) const;

  // The configured source of `model_id`; else the managed model of that id when it is staged or
  // in use and its staged path is there, as a local source. Throws `Error` "model '{}' is not
  // configured or staged on this node".
  boost::asio::awaitable<ModelSource> resolve_model_source(std::string model_id) const;

  // A claimed job's resolution: resolve_model_source, with the job's in_use mark (last use
  // touched, see mark_model_state) made under the same lock, so that no staging can evict the
  // model to make room between the two. A source comes with that mark, which the job pairs
  // with a staged mark when it ends; a failed resolution marks nothing. Throws as
  // resolve_model_source.
  boost::asio::awaitable<ModelSource> resolve_model_source_in_use(std::string model_id) const;

  // One embedding of `input` with the job's model: one run of the embedding tool, its vector cut
  // to `dimensions` values (not normalised again). Throws the model's resolution error, `Error`
  // "MLX embeddings are not implemented by zarn-agent" for an MLX model, the tool's errors, or
  // "embedding vector for '{model}' had dimension {n}, smaller than requested {dimensions}".
  boost::asio::awaitable<std::vector<float>> embed_input(const models::NodeJob& job, std::string input,
                                                         std::size_t dimensions) const;

  // Runs a prepared job by its kind to its outcome (see job_execution.hpp). `artifacts` reaches
  // the control plane's artifact store of a Rust audit job; without it the archive must come
  // inline. Never throws.
  boost::asio::awaitable<execution::JobExecutionOutcome> execute(
      const models::NodeJob& job, const execution::PreparedJob& prepared, execution::ProgressSender progress,
      execution::JobStopReceiver stop, std::optional<rust_audit::RustAuditTransferContext> artifacts) const;
  // The text of one generation with the job's model: `run_mlx_text_generation` for an MLX
  // model; for a GGUF model the resident llama-server of the model and context
  // size when the pool yields one, else one `llama-cli` run. Temperature 0 for a chat that offers
  // tools (unless its tool choice is "none"), else the job's. A failed or stopped resident
  // generation removes its server from the pool and is not retried on `llama-cli`; a server that
  // cannot be had is logged and `llama-cli` runs instead.
  boost::asio::awaitable<backends::TextGenerationOutcome> run_text_generation(
      const models::NodeJob& job, std::string prompt, const models::ChatExecutionRequest* chat,
      execution::ProgressSender progress, execution::JobStopReceiver stop) const;

  // The same generation with another model than the job's (Rust audit worker and reviewer), its
  // progress going nowhere. A stop is the error "generation stopped: {signal}".
  boost::asio::awaitable<std::string> run_text_generation_for_model(const models::NodeJob& job, std::string model_id,
                                                                    std::string prompt,
                                                                    execution::JobStopReceiver stop,
                                                                    const models::ChatExecutionRequest* chat) const;

  // A job's marks on its managed model, in_use before it runs and staged after, always in pairs
  // (see model_cache::mark_model_state: the last of the model's jobs to end makes it staged
  // again); a model the managed inventory does not hold is left alone. Never fails.
  boost::asio::awaitable<void> mark_model_state(std::string model_id, models::ManagedModelInventoryState state,
                                                bool touch) const;

  // The prompt of a chat request, through the prompt-render cache at three levels (the whole
  // prompt, each message's sections, the tail); byte for byte what the uncached rendering gives.
  // Never fails.
  boost::asio::awaitable<std::string> render_chat_prompt_cached(const models::ChatExecutionRequest& request) const;

  // The token count of `text` for `source`, from the count cache; when it cannot be counted, a
  // warning "token counting failed; using heuristic estimate to keep inference serving" (fields
  // error, request_id, phase, model_source, estimated_tokens) and the estimate (see
  // token_counting.hpp). `phase` names the caller ("prompt", "completion", ...). Never fails.
  // `job_server` is the resident server that generated `text`, when one did (see
  // count_tokens_with_source).
  boost::asio::awaitable<std::uint32_t> count_tokens_with_source_or_estimate(
      const ModelSource& source, std::string_view text, std::string_view phase, std::string_view request_id,
      std::shared_ptr<backends::LlamaServerProcess> job_server = nullptr) const;
  // The cached count; on a miss the tokenizer's count, then stored: for a GGUF model a resident
  // llama-server of the model when it answers (the same number), else llama-tokenize. The server
  // is `job_server` when given (the one a job generated on, which it still holds even when the
  // pool has let it go), else the pool's. Throws the tokenizer's error.
  boost::asio::awaitable<std::uint32_t> count_tokens_with_source(
      const ModelSource& source, std::string_view text,
      std::shared_ptr<backends::LlamaServerProcess> job_server = nullptr) const;
  // One `llama-tokenize` run on a GGUF file, within the count limit (see token_counting.hpp).
  boost::asio::awaitable<std::uint32_t> count_tokens_with_model(std::filesystem::path model, std::string text) const;
  // Has `llama-cli` download `repository` into the Hugging Face hub cache with a one-token run,
  // within the warm-up limit. Throws `Error` "failed to warm Hugging Face model cache for {}"
  // over the system's text, "llama-cli warmup timed out after {}s", or "llama-cli warmup exited
  // with status {}: {}" with the run's output.
  boost::asio::awaitable<void> ensure_hugging_face_model_cached(std::string repository) const;
  // Has the MLX helper's "warmup" load `repository`, which downloads it into the Hugging Face hub
  // cache, within the warm-up limit; the helper's reply is not examined. Throws `Error` "failed
  // to warm MLX Hugging Face model cache for {}" over the helper run's error.
  boost::asio::awaitable<void> ensure_mlx_model_cached(std::string repository) const;

  // One prompt or chat job on its MLX model: on the job's resident helper (chosen by its cache
  // key) when resident helpers are on, else, or when none can be started (with a warning
  // "resident MLX helper unavailable; falling back to per-request helper"), on one helper run.
  // A resident request that fails or is stopped drops every helper of the model and is not
  // tried again. Throws the generation's errors (see mlx_generation.hpp).
  boost::asio::awaitable<backends::TextGenerationOutcome> run_mlx_text_generation(
      const models::NodeJob& job, std::string prompt, const ModelSource& source,
      const models::ChatExecutionRequest* chat, float temperature, execution::ProgressSender progress,
      execution::JobStopReceiver stop) const;

  // The ids of the configured models, sorted.
  std::vector<std::string> supported_models() const;

  // What `Cli::capabilities` reads of the runtime: each configured model, sorted by id, with
  // what it can run (embeddings only with llama.cpp), and the OpenClaw host's record, none
  // when the host is off.
  std::vector<models::NodeModelExecutionCapabilities> model_execution_capabilities() const;
  std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_capabilities() const;

  // One report per configured model, sorted by id, from the hub cache or the local path (see
  // model_cache/source_cache_states.hpp), as last read on the blocking pool (each at most a few
  // seconds before while the disk answers, see async::KeptMeasure): a model on a mount that
  // stopped answering keeps its last state, or unknown when its first reading did not answer
  // within a second.
  boost::asio::awaitable<std::vector<models::NodeModelCacheStateReport>> model_cache_states() const;

  // The managed models' inventory, by id; empty while the agent does not manage models.
  boost::asio::awaitable<std::vector<models::NodeManagedModelInventoryReport>> managed_inventory_reports() const;

  // One report per tracked OpenClaw runtime; empty without the host.
  boost::asio::awaitable<std::vector<models::OpenClawRuntimeInventoryReport>> openclaw_inventory() const;

  // The queued model-action updates in queue order; the queue is left empty.
  boost::asio::awaitable<std::vector<models::NodeModelActionUpdate>> take_model_action_updates() const;

  // Hands the control plane's model actions to the model manager (see
  // model_cache/model_actions.hpp): dropped when the agent does not manage models, else
  // recorded, answered, and the accepted one started in a detached worker whose handle comes
  // back (nothing needs to wait for it). Returns without waiting for the action.
  boost::asio::awaitable<async::TaskHandle> reconcile_model_actions(std::vector<models::NodeModelAction> actions) const;

  // With resident servers on, gets or starts the resident llama-server of a freshly staged GGUF
  // file at the configured context size and warms its slots; a failure is logged at debug level
  // ("resident hot-load skipped") and nothing else. Never fails.
  boost::asio::awaitable<void> hot_load_resident_model(std::string model_id, std::filesystem::path staged_path) const;
  // Stops and forgets the resident llama-servers (every context size) or MLX helpers of the
  // staged artifact at `staged_path`, before the model manager removes it; one that a job still
  // holds ends when the job lets go. Never fails.
  boost::asio::awaitable<void> release_resident_model(model_cache::ModelRuntimeKind kind,
                                                      std::filesystem::path staged_path) const;

  // Fills the slot that the job's generation will use on its resident server with the job's
  // rendered prompt, so the generation finds the prompt cached. Only for a job that asks for it
  // (`prefill_warm`), with the server's prompt cache on, a `kv_cache_policy` other than exactly
  // "none", a prompt (prompt, chat and OpenClaw jobs) and a budget other than 0 (see
  // prefill_warmup.hpp); otherwise it does nothing and logs nothing. Logs "completed prefill
  // warmup" or "prefill warmup skipped" with the error at debug level. Never fails the job.
  boost::asio::awaitable<void> maybe_prefill_warm_job(const models::NodeJob& job,
                                                      const execution::PreparedJob& prepared) const;

  // The prefill itself: the job's server at the context size its generation will ask for (so an
  // unchanged prompt reaches the same server), started when there is none; the job's
  // `hot_slot_count` first slots warmed; then the prompt sent to the job's slot, waiting at most
  // `budget` for the answer. Does nothing with resident servers off or for an MLX model (which
  // never generates on a llama-server). Throws the model's
  // resolution error, the server's start error or the prefill's error (see
  // LlamaServerProcess::prefill_prompt).
  boost::asio::awaitable<void> prefill_warm_prompt(const models::NodeJob& job, std::string prompt,
                                                   std::chrono::milliseconds budget) const;

  // One sample of the host and of the runtime's counters (see telemetry/host_telemetry.hpp).
  boost::asio::awaitable<models::NodeHostTelemetry> host_telemetry(const config::Cli& cli,
                                                                   std::uint16_t active_jobs) const;

  // The size and free space of the disk that holds the model cache root (made absolute).
  boost::asio::awaitable<telemetry::DiskCapacity> disk_capacity_snapshot() const;

  // The resident-MLX worker-pressure rule. With resident MLX workers on, an MLX source and at
  // least two configured workers (n), sets the pool's effective limit from the sample: 1 under
  // critical memory pressure, n - n/2 under warning memory pressure or critical swap pressure
  // with at least 8192 MiB of swap used, else n; logs a lowering or restoring, and when no job
  // is active and the target is below n, stops the idle helpers above the new limit.
  boost::asio::awaitable<void> reconcile_mlx_worker_pressure(const models::NodeHostTelemetry& sample,
                                                             std::uint16_t active_jobs) const;

 private:
  static async::KeptMeasure<std::string, models::NodeModelCacheState> kept_source_cache_states(
      ModelSourceTable sources);
  static async::KeptMeasure<std::string, bool> kept_llama_tools_probe(
      std::shared_ptr<config::RefreshedValue<std::string, bool>> probe, std::string cli_path, std::string tokenize_path);
  static async::KeptMeasure<std::string, bool> kept_mlx_runtime_probe(
      std::shared_ptr<config::RefreshedValue<std::string, bool>> probe, std::string python_path);
  bool has_mlx_source() const;
  // The runtime's copies of the flash-attention, KV-cache type and batch-size options.
  backends::LlamaTuningSettings llama_tuning_settings() const;
  // The text under `key` in the render cache; none on a miss.
  boost::asio::awaitable<std::optional<std::string>> cached_render(const std::string& key) const;
  boost::asio::awaitable<void> store_render(std::string key, std::string text) const;
  boost::asio::awaitable<std::uint32_t> uncached_count_tokens_with_source(
      const ModelSource& source, std::string_view text, std::shared_ptr<backends::LlamaServerProcess> job_server) const;
  // The MLX helper's count for an MLX source; a hub repository not in the hub cache yet is
  // fetched by the helper's warm-up first.
  boost::asio::awaitable<std::uint32_t> count_mlx_tokens(ModelSource source, std::string text) const;
  // The count of `job_server`, or else of the pool's resident llama-server of a GGUF source, made
  // equal to llama-tokenize's; none when there is no such server or it gave no count.
  boost::asio::awaitable<std::optional<std::uint32_t>> count_tokens_on_resident_server(
      const ModelSource& source, std::string_view text, std::shared_ptr<backends::LlamaServerProcess> job_server) const;
  // What llama-tokenize adds to every count of `source`'s model (its beginning and end tokens),
  // which a count by `server` leaves out: noted on the server once learned from llama-tokenize's
  // count of the empty text, which reads the model's file. Throws the tokenizer's error.
  boost::asio::awaitable<std::uint32_t> tokens_added_by_llama_tokenize(backends::LlamaServerProcess& server,
                                                                       const ModelSource& source) const;
  // Learns what llama-tokenize adds to a count of `server`'s model unless it is known, before a
  // job generates on the server: the job's output is counted with the server, and the tool reads
  // the model's file, which a release of the model (an eviction) may remove while the job
  // streams. The stop signal that ended the wait, if one did.
  boost::asio::awaitable<std::optional<execution::JobStopSignal>> learn_tokens_added_for(
      std::shared_ptr<backends::LlamaServerProcess> server, ModelSource source,
      execution::JobStopReceiver& stop) const;
  // llama-tokenize's count for a GGUF source: on its local file, or on its file in the hub
  // cache, downloaded there first when it is missing.
  boost::asio::awaitable<std::uint32_t> count_gguf_tokens(ModelSource source, std::string text) const;

  std::string llama_cli_path_;
  std::string llama_tokenize_path_;
  std::string mlx_python_path_;
  std::string llama_embedding_path_;
  ModelSourceTable model_sources_;
  SharedTokenCountCache token_count_cache_;
  SharedPromptRenderCache prompt_render_cache_;
  std::shared_ptr<backends::MlxWorkerPool> mlx_workers_;
  backends::LlamaServerPool llama_servers_;
  bool llama_server_cache_prompt_;
  bool llama_flash_attn_;
  std::optional<std::string> llama_cache_type_k_;
  std::optional<std::string> llama_cache_type_v_;
  std::optional<std::uint32_t> llama_batch_size_;
  std::optional<std::uint32_t> llama_ubatch_size_;
  std::optional<std::string> llama_rpc_servers_;
  std::optional<std::string> llama_tensor_split_;
  std::optional<std::string> llama_prompt_cache_dir_;
  bool llama_prompt_cache_all_;
  model_cache::SharedManagedState managed_state_;
  bool adaptive_context_;
  std::uint32_t context_size_;
  std::uint32_t min_context_size_;
  std::optional<std::uint16_t> threads_;
  std::optional<std::string> gpu_layers_;
  std::uint64_t inference_timeout_secs_;
  std::size_t max_completion_output_bytes_;
  std::chrono::nanoseconds progress_update_min_interval_;
  std::filesystem::path rust_audit_work_root_;
  std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> openclaw_host_;
  std::shared_ptr<telemetry::HostTelemetrySampler> telemetry_sampler_;
  // Where per-job switches (the prefill budget) are read.
  config::Environment environment_;
  // The MLX probe's last outcome, keyed by the search path.
  std::shared_ptr<config::RefreshedValue<std::string, bool>> mlx_runtime_probe_;
  // The llama.cpp tools probe's last outcome, keyed by the search path and the tool files.
  std::shared_ptr<config::RefreshedValue<std::string, bool>> llama_tools_probe_;
  // The two probes as supported_runtime_backends asks them: run on the blocking pool, one at a
  // time, their last outcomes served at once.
  async::KeptMeasure<std::string, bool> llama_tools_kept_;
  async::KeptMeasure<std::string, bool> mlx_runtime_kept_;
  // The cache state of each configured source by model id, read on the blocking pool.
  async::KeptMeasure<std::string, models::NodeModelCacheState> source_cache_states_;
};

}  // namespace zarn::runtime
