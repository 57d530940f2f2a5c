#pragma once
// One embedding vector from the llama.cpp embedding tool: one run per input text, whose JSON
// answer on standard output carries the vector.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/backends/llama/llama_args.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::backends {

// What the embedding tool is run with: the runtime's copies of the options.
struct LlamaEmbeddingSettings {
  std::string program;  // "llama-embedding" unless ZARN_LLAMA_EMBEDDING_PATH names another
  std::uint32_t context_size = 0;
  std::optional<std::uint16_t> threads;
  std::optional<std::string> gpu_layers;
  std::optional<std::string> llama_rpc_servers;
  std::optional<std::string> llama_tensor_split;
  LlamaTuningSettings tuning;
  std::uint64_t inference_timeout_secs = 0;
};

// A separator that does not occur in `input`, so the tool, which splits its prompt at the
// separator (a line feed by default), reads the whole input as one text.
std::string embedding_separator_for(std::string_view input);

// The tool's arguments: JSON output, L2 normalisation, mean pooling, logs quieted to errors
// ("--log-disable" would hide the JSON too), the input from `prompt_file`, `separator`, the
// context size, threads, GPU layers, RPC and tuning arguments, and the model last.
ArgList llama_embedding_args(const LlamaEmbeddingSettings& settings, const model_cache::ModelSource& source,
                             const std::filesystem::path& prompt_file, std::string_view separator);

// The first row's "embedding" of the tool's JSON answer (control sequences removed, one code fence
// dropped), as 32-bit floats. Throws `Error` "embedding output was not valid JSON" (over the
// reader's error), "embedding output did not contain a data array", "... any embedding rows",
// "embedding output row did not contain an embedding array", "embedding array contained a
// non-numeric value".
std::vector<float> parse_embedding_output(std::string_view output);

// The tool run on `input`, handed over in an owner-only file so that other local users never see
// it in the process table and no length limit of one argument applies. A run that exits
// successfully without JSON as a whole on its standard output (the tool can exit before all of
// its answer is written) is made again, three runs at most; all of them together, and the writing
// of the file before them, end after `inference_timeout_secs`. Throws `Error`: "{program} timed
// out after {s}s", the errors of the private file, "failed while
// waiting for {program}" over the system's text, "{program} exited with status {Some(code)|None}:
// {stderr, else stdout}", or the errors of `parse_embedding_output`.
boost::asio::awaitable<std::vector<float>> run_llama_embedding(LlamaEmbeddingSettings settings,
                                                               model_cache::ModelSource source, std::string input);

}  // namespace zarn::backends
