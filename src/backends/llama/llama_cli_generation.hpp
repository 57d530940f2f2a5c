#pragma once
// One generation by a `llama-cli` process of its own: the command line, and the run supervised
// against the job's stop signal, its time limit and the output limit while the output streams
// into progress updates.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "src/backends/llama/llama_args.hpp"
#include "src/backends/llama/text_generation.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::backends {

// What the runtime decided for one `llama-cli` command beyond the request itself.
struct LlamaCliSettings {
  std::string llama_cli_path;
  std::uint32_t context_size = 0;                     // the request's effective size
  std::optional<std::filesystem::path> prompt_cache;  // with the job's cache policy and a directory
  bool prompt_cache_all = false;
  std::optional<std::filesystem::path> draft_model;  // when the draft rule holds
  bool reasoning_off = false;                        // chat, Rust audit and OpenClaw turns
  std::optional<std::uint16_t> threads;
  std::optional<std::string> gpu_layers;
  std::optional<std::string> llama_rpc_servers;
  std::optional<std::string> llama_tensor_split;
};

// The arguments of `llama-cli` for `request`, the prompt read from `prompt_file`.
ArgList llama_cli_generation_args(const LlamaCliSettings& settings, const GenerationRequest& request,
                                  const model_cache::ModelSource& source, const std::filesystem::path& prompt_file);

// Whether a draft model may be used: the job does not switch speculative decoding off, asks for
// at least 128 tokens, and the prompt estimate or 85% of the configured `context_size` leaves room.
bool llama_cli_draft_rule_holds(const models::NodeJob& job, std::string_view prompt, std::uint32_t context_size);

// Runs `llama-cli` for `request`. Throws `Error` "failed to start {program}", "llama-cli timed
// out after {n}s", "llama-cli exited with status {Some(code)|None}: {stderr or stdout}",
// "llama-cli returned empty output", or the output-limit error; a stop ends it with Stopped.
boost::asio::awaitable<TextGenerationOutcome> run_llama_cli_generation(LlamaCliSettings settings,
                                                                       model_cache::ModelSource source,
                                                                       GenerationRequest& request);

}  // namespace zarn::backends
