#include "src/backends/llama/llama_embedding.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/backends/llama/tool_prompt_file.hpp"
#include "src/config/logging.hpp"
#include "src/tool_protocol/protocol_json.hpp"

namespace zarn::backends {

using namespace boost::asio::experimental::awaitable_operators;

std::string embedding_separator_for(std::string_view input) {
  std::string separator = "<#zarn-embd-sep#>";
  for (unsigned round = 1; input.find(separator) != std::string_view::npos; ++round) {
    separator = fmt::format("<#zarn-embd-sep-{}#>", round);
  }
  return separator;
}

ArgList llama_embedding_args(const LlamaEmbeddingSettings& settings, const model_cache::ModelSource& source,
                             const std::filesystem::path& prompt_file, std::string_view separator) {
  ArgList args{"--embd-output-format", "json", "--embd-normalize", "2",       "--pooling",
               "mean",                 "--log-verbosity", "1",        "--no-escape", "--file",
               prompt_file.string(),   "--embd-separator", std::string(separator), "--ctx-size",
               std::to_string(settings.context_size)};
  if (settings.threads) {
    const std::string threads = std::to_string(*settings.threads);
    args.insert(args.end(), {"--threads", threads, "--threads-batch", threads});
  }
  if (settings.gpu_layers) args.insert(args.end(), {"--gpu-layers", *settings.gpu_layers});
  apply_llama_rpc_args(args, settings.llama_rpc_servers, settings.llama_tensor_split);
  apply_llama_runtime_tuning_args(args, settings.tuning);
  apply_llama_model_args(args, source);
  return args;
}

namespace {

// The tool prints its answer through a logging thread that it does not wait for when it exits:
// on a busy machine a run that exits successfully has then written its answer only in part, or
// not at all. Such an answer is never JSON as a whole, and the same run again gives the whole
// answer, so a few runs are made within the one time limit.
constexpr unsigned kEmbeddingRunAttempts = 3;

// The tool's answer (control sequences removed, one code fence dropped) as JSON; none when it is
// not JSON as a whole, with the reader's error in `why`.
std::optional<nlohmann::json> embedding_document(std::string_view output, std::exception_ptr& why) {
  const std::string cleaned = tool_protocol::normalize_json_like_output(text::strip_terminal_control_sequences(output));
  try {
    return nlohmann::json::parse(cleaned);
  } catch (...) {
    why = std::current_exception();
  }
  return std::nullopt;
}

std::vector<float> embedding_values(const nlohmann::json& document) {
  const auto data = document.is_object() ? document.find("data") : document.end();
  if (!document.is_object() || data == document.end() || !data->is_array()) {
    throw Error("embedding output did not contain a data array");
  }
  if (data->empty()) throw Error("embedding output did not contain any embedding rows");
  const nlohmann::json& row = data->front();
  const auto embedding = row.is_object() ? row.find("embedding") : row.end();
  if (!row.is_object() || embedding == row.end() || !embedding->is_array()) {
    throw Error("embedding output row did not contain an embedding array");
  }
  std::vector<float> values;
  values.reserve(embedding->size());
  for (const nlohmann::json& value : *embedding) {
    if (!value.is_number()) throw Error("embedding array contained a non-numeric value");
    values.push_back(static_cast<float>(value.get<double>()));
  }
  return values;
}

// One run of the tool that exited successfully, its standard output as UTF-8; throws the run's
// errors.
boost::asio::awaitable<std::string> embedding_tool_output(const LlamaEmbeddingSettings& settings,
                                                          async::Command command,
                                                          std::chrono::steady_clock::time_point deadline) {
  async::RunOptions options;
  options.time_limit =
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  async::Settled<async::ProcessOutput> run =
      co_await async::settled(async::run(std::move(command), std::move(options)));
  if (const std::exception_ptr failure = run.failure) {
    co_await async::throw_if_cancelled();
    throw Error::wrap(failure, fmt::format("failed while waiting for {}", settings.program));
  }
  const async::ProcessOutput& output = *run.value;
  if (output.timed_out) {
    throw Error(fmt::format("{} timed out after {}s", settings.program, settings.inference_timeout_secs));
  }
  if (!output.status.success()) {
    throw Error(fmt::format("{} exited with status {}: {}", settings.program, exit_code_text(output.status),
                            tool_failure_output(output.stderr_output.bytes, output.stdout_output.bytes)));
  }
  co_return json::utf8::to_valid_lossy(output.stdout_output.bytes);
}

}  // namespace

std::vector<float> parse_embedding_output(std::string_view output) {
  std::exception_ptr why;
  const std::optional<nlohmann::json> document = embedding_document(output, why);
  if (!document) throw Error::wrap(why, "embedding output was not valid JSON");
  return embedding_values(*document);
}

boost::asio::awaitable<std::vector<float>> run_llama_embedding(LlamaEmbeddingSettings settings,
                                                               model_cache::ModelSource source, std::string input) {
  const auto deadline = async::deadline_after(async::saturating_seconds(settings.inference_timeout_secs));
  // The prompt file's folder may not answer: the time limit covers the wait for it too.
  auto written = co_await (async::settled(ToolPromptFile::written(input)) || async::sleep_until(deadline));
  if (written.index() == 1) {
    throw Error(fmt::format("{} timed out after {}s", settings.program, settings.inference_timeout_secs));
  }
  if (const std::exception_ptr failure = std::get<0>(written).failure) std::rethrow_exception(failure);
  const ToolPromptFile prompt = std::move(*std::get<0>(written).value);
  const std::string separator = embedding_separator_for(input);
  const async::Command command{.program = settings.program,
                               .args = llama_embedding_args(settings, source, prompt.path(), separator)};
  for (unsigned attempt = 1;; ++attempt) {
    const std::string output = co_await embedding_tool_output(settings, command, deadline);
    std::exception_ptr why;
    const std::optional<nlohmann::json> document = embedding_document(output, why);
    if (document) co_return embedding_values(*document);
    if (attempt == kEmbeddingRunAttempts) throw Error::wrap(why, "embedding output was not valid JSON");
    const std::string attempt_text = std::to_string(attempt);
    spdlog::warn(config::log_line("embedding tool exited without its whole answer; running it again",
                                  {{"program", settings.program}, {"attempt", attempt_text}}));
  }
}

}  // namespace zarn::backends
