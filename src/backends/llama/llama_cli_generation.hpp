#pragma once
// One generation on one `llama-cli` process: the node's fallback when a model has no resident
// llama-server. The process reloads the model for every request, streams its text on stdout
// (turned into progress updates as it arrives) and is killed on the job's stop signal, the
// inference time limit or an output over the size limit.
//
// The prompt reaches the tool through an owner-only file ("--file"), never the argument list:
// other local users cannot read it in the process table, and prompts longer than one argument
// may be (128 KiB) still work.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/job_claim.hpp"
#include "src/backends/llama/llama_args.hpp"
#include "src/backends/text_generation.hpp"
#include "src/execution/job_stop.hpp"
#include "src/execution/progress_channel.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::backends {

// What the `llama-cli` command line is made of, decided by the caller.
struct LlamaCliArgs {
  std::uint32_t context_size = 0;  // the request's effective size
  std::optional<std::filesystem::path> prompt_cache;
  bool prompt_cache_all = false;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
  std::optional<float> top_p;
  std::optional<std::uint64_t> seed;
  std::optional<std::filesystem::path> draft_model;
  std::vector<std::string> stop_sequences;  // empty entries already left out
  std::filesystem::path prompt_file;
  bool reasoning_off = false;  // chat, Rust audit and OpenClaw payloads
  std::optional<std::uint16_t> threads;
  std::optional<std::string> gpu_layers;
  std::optional<std::string> rpc_servers;
  std::optional<std::string> tensor_split;
  model_cache::ModelSource source;
};

// The arguments in the tool's expected order (see the .cpp for the table).
ArgList build_llama_cli_args(const LlamaCliArgs& args);

// `value` with the fewest decimal digits that read back as the same single-precision number and
// no exponent: 0, 0.7, 1.
std::string sampling_number_text(float value);

// Whether a draft model is worth loading: speculative decoding not switched off for the job,
// at least 128 tokens to generate, and the prompt leaves room in the configured context.
bool llama_draft_rule_holds(std::optional<bool> adaptive_speculative_decoding, std::uint32_t max_tokens,
                            std::uint32_t configured_context_size, std::string_view prompt);

// The job's stop sequences without their empty entries, in order.
std::vector<std::string> job_stop_sequences(const models::InferenceParameters& parameters);

struct LlamaCliRun {
  std::string program;  // a path, or a name looked up on the search path
  LlamaCliArgs args;    // `prompt_file` is filled in by the run
  std::string prompt;
  const models::NodeJob* job = nullptr;                // outlives the run
  const models::ChatExecutionRequest* chat = nullptr;  // null for a plain prompt
  std::uint64_t inference_timeout_secs = 0;
  std::size_t max_completion_output_bytes = 0;
  std::chrono::milliseconds progress_update_min_interval{0};
};

// Runs the tool to its end. Completed: the cleaned output with stop sequences applied. Stopped:
// the job's signal killed it. Throws "llama-cli timed out after {}s", the output-limit error,
// "llama-cli exited with status {}: {}", "llama-cli returned empty output", or "failed to start
// {program}" over the system's error.
boost::asio::awaitable<TextGenerationOutcome> run_llama_cli_generation(LlamaCliRun run,
                                                                       execution::ProgressSender progress,
                                                                       execution::JobStopReceiver stop);

}  // namespace zarn::backends
