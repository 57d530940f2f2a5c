/*
 * Turns a job into what the Python helper is given, without doing any I/O or keeping state. The
 * input's text and format are settled first and the stop sequences are filtered. Those results
 * then feed either the command-line options of a per-request run or the request record of a
 * resident one, so both routes carry the same values.
 */
#include "src/backends/mlx/mlx_generation_input.hpp"

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/json/writer.hpp"
#include "src/backends/mlx/mlx_chat_payload.hpp"
#include "src/prompt/assistant_cue.hpp"

namespace zarn::backends {

std::string mlx_model_reference(const model_cache::ModelSource& source) {
  if (const auto* hub = std::get_if<model_cache::HuggingFaceModel>(&source.location)) return hub->repository;
  return json::utf8::to_valid_lossy(std::get<model_cache::LocalModel>(source.location).path.native());
}

MlxGenerationInput mlx_generation_input(std::string_view prompt, const models::ChatExecutionRequest* chat) {
  // The format is a view of a string literal, so it stays valid however long the returned input
  // lives.
  if (chat == nullptr) return {std::string(prompt), "raw"};
  if (auto payload = render_mlx_plain_chat_payload(*chat)) return {std::move(*payload), "chat"};
  // Reached when the chat has no plain payload. The trailing cue is stripped before the section is
  // put in front and a cue is appended last, so the text does not end in two of them.
  return {prompt::append_assistant_prompt_cue(
              fmt::format("[system]\n/no_think\n\n{}", prompt::strip_trailing_assistant_prompt_cue(prompt))),
          "raw"};
}

std::vector<std::string> mlx_stop_sequences(const models::InferenceParameters& parameters) {
  std::vector<std::string> stops;
  if (!parameters.stop_sequences) return stops;
  for (const auto& stop : *parameters.stop_sequences) {
    // An empty string is found at the start of any text, so it could not mark a real stopping
    // point. The order and duplicates of the others are kept.
    if (!stop.empty()) stops.push_back(stop);
  }
  return stops;
}

std::string mlx_float_text(float value) {
  std::string text = json::format_f32(value);
  // A whole number such as "1.0" is cut to "1", while "0.7" and "1.05" do not end in ".0" and pass
  // unchanged.
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::vector<std::string> mlx_generate_options(const std::string& model, const MlxGenerationInput& input,
                                              const models::InferenceParameters& parameters, float temperature,
                                              const std::vector<std::string>& stop_sequences) {
  // Option names and values are separate arguments, so a model path with spaces stays whole. The
  // input's format is passed here, but its text is not.
  std::vector<std::string> options{"--model",        model,
                                   "--input-format", std::string(input.format),
                                   "--max-tokens",   std::to_string(parameters.max_tokens),
                                   "--temperature",  mlx_float_text(temperature)};
  // An unset top-p or seed adds no option at all, which keeps "not given" distinct from a given 0.
  if (parameters.top_p) {
    options.push_back("--top-p");
    options.push_back(mlx_float_text(*parameters.top_p));
  }
  if (parameters.seed) {
    options.push_back("--seed");
    options.push_back(std::to_string(*parameters.seed));
  }
  for (const auto& stop : stop_sequences) options.push_back("--stop=" + stop);
  return options;
}

MlxWorkerGenerateRequest mlx_worker_generate_request(const models::NodeJob& job, const MlxGenerationInput& input,
                                                     float temperature, std::vector<std::string> stop_sequences) {
  return MlxWorkerGenerateRequest{.id = job.request_id.to_string(),
                                  .op = "generate",
                                  .input = input.text,
                                  .input_format = std::string(input.format),
                                  .max_tokens = job.parameters.max_tokens,
                                  .temperature = temperature,
                                  .top_p = job.parameters.top_p,
                                  .seed = job.parameters.seed,
                                  .stop = std::move(stop_sequences)};
}

}  // namespace zarn::backends
