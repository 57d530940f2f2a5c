#pragma once
// What every llama.cpp program the node starts is told beyond its model: the context size a
// request needs, the prompt-cache file of a model, the draft model for speculative decoding, and
// the tuning and RPC arguments. Pure functions, except the automatic draft search, which lists
// the model's directory. None fails: an unusable setting or directory gives no path and no
// argument, and a wrong explicit path surfaces as the failure of the program that receives it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/async/process.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::backends {

using ArgList = std::vector<std::string>;

// The context size of one request. Not adaptive: max(1, `context_size`). Adaptive: the floor
// max(`min_context_size`, 512) doubled until it holds the prompt (one token per four bytes, at
// least one) plus `max_tokens` plus 512, capped at `context_size` but never below the floor. The
// power-of-two steps keep requests of similar size on one resident server.
std::uint32_t effective_llama_context_size(std::uint32_t context_size, std::uint32_t min_context_size,
                                           bool adaptive_context, std::string_view prompt,
                                           std::uint32_t max_tokens) noexcept;

// The prompt-cache file of `source` at `context_size` in `cache_dir`: the lower-case hex SHA-256
// of "{descriptor}:{context size}" with ".cache"; none without a directory. Touches nothing.
std::optional<std::filesystem::path> llama_prompt_cache_path(const std::optional<std::string>& cache_dir,
                                                             const model_cache::ModelSource& source,
                                                             std::uint32_t context_size);

// The draft-model settings of the runtime and of the server pool, taken from the same options.
struct LlamaDraftSettings {
  std::optional<std::string> llama_draft_model_path;
  std::optional<std::string> llama_draft_model_map;
  bool llama_auto_draft_model = false;
};

// The first that applies: the explicit path (trimmed, when not blank) for every model; the map's
// entry for `source`; with the automatic switch, a draft found beside a local model.
std::optional<std::filesystem::path> llama_draft_model_path_for_source(const LlamaDraftSettings& settings,
                                                                       const model_cache::ModelSource& source);

// The entry of a "model=draft.gguf" map (pieces split at ";" and ",", key and value trimmed) whose
// key is the source's descriptor, its repository or its path, exactly; the first match wins.
// Pieces without "=" or with an empty value are skipped. The path is not checked.
std::optional<std::filesystem::path> mapped_llama_draft_model_path(const model_cache::ModelSource& source,
                                                                   const std::optional<std::string>& map);

// For a local GGUF model: the smallest regular file beside it (links followed) with the extension
// "gguf" in any case whose name holds "draft", "speculative" or "small" in any case, the model
// itself excepted; equal sizes keep the directory's order, unreadable sizes sort last. None for
// other sources, an unreadable directory or no candidate.
std::optional<std::filesystem::path> auto_llama_draft_model_path(const model_cache::ModelSource& source);

struct LlamaTuningSettings {
  bool llama_flash_attn = false;
  std::optional<std::string> llama_cache_type_k;
  std::optional<std::string> llama_cache_type_v;
  std::optional<std::uint32_t> llama_batch_size;
  std::optional<std::uint32_t> llama_ubatch_size;
};

// Appends "--flash-attn" with "on" or "off" (current llama.cpp takes a value and would swallow
// the next argument without one), then "--cache-type-k", "--cache-type-v" (trimmed, when not
// blank), "--batch-size" and "--ubatch-size" (when not 0).
void apply_llama_runtime_tuning_args(ArgList& args, const LlamaTuningSettings& settings);

// Appends "--rpc" and "--tensor-split", each trimmed and only when not blank.
void apply_llama_rpc_args(ArgList& args, const std::optional<std::string>& rpc_servers,
                          const std::optional<std::string>& tensor_split);

// `value` trimmed, or none when it is absent or blank.
std::optional<std::string> non_blank_option(const std::optional<std::string>& value);

// Appends "--hf-repo" and the repository of a Hugging Face source, or "--model" and the path of a
// local one.
void apply_llama_model_args(ArgList& args, const model_cache::ModelSource& source);

// The `llama-cli` run that downloads `repository` into the Hugging Face hub cache: one token for
// the prompt "hello" at `context_size`, with the thread count and GPU layers when set.
async::Command hugging_face_warmup_command(const std::string& llama_cli_path, const std::string& repository,
                                           std::uint32_t context_size, std::optional<std::uint16_t> threads,
                                           const std::optional<std::string>& gpu_layers);

}  // namespace zarn::backends
