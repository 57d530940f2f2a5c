#pragma once
// What one MLX generation hands the helper: the model reference, the input and its format, the
// stop sequences, the per-request command line and the resident request line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/job_claim.hpp"
#include "src/backends/mlx/mlx_worker_records.hpp"
#include "src/model_cache/model_source.hpp"

namespace zarn::backends {

// The repository id of a hub source, or a local source's path as text (invalid UTF-8 replaced).
std::string mlx_model_reference(const model_cache::ModelSource& source);

struct MlxGenerationInput {
  std::string text;
  std::string_view format;  // "raw" or "chat"
};

// A chat with a plain payload goes as "chat" input and is rendered with the model's own
// template; a chat that may call tools goes as "raw" text in the agent's tool protocol, under a
// "[system]" section that turns thinking off; a prompt job goes as it is.
MlxGenerationInput mlx_generation_input(std::string_view prompt, const models::ChatExecutionRequest* chat);

// The job's stop sequences without the empty ones.
std::vector<std::string> mlx_stop_sequences(const models::InferenceParameters& parameters);

// The shortest decimal text that reads back as `value`, a whole number without a fraction
// ("0.7", "1", "1e+20").
std::string mlx_float_text(float value);

// The options of a per-request "generate" run. Each stop sequence is passed as "--stop=S", so
// one that starts with "-" is never read as an option.
std::vector<std::string> mlx_generate_options(const std::string& model, const MlxGenerationInput& input,
                                              const models::InferenceParameters& parameters, float temperature,
                                              const std::vector<std::string>& stop_sequences);

// The request line of a resident generation.
MlxWorkerGenerateRequest mlx_worker_generate_request(const models::NodeJob& job, const MlxGenerationInput& input,
                                                     float temperature, std::vector<std::string> stop_sequences);

}  // namespace zarn::backends
