#include "src/backends/llama/llama_cli_generation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/tool_prompt_file.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/execution/generation_progress.hpp"
#include "src/execution/output_cleanup.hpp"

namespace zarn::backends {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What the tool printed so far, and the progress of this generation. Lives in a shared_ptr: the
// line callback runs on the run's strand while this call waits for it.
struct LlamaCliStream {
  LlamaCliStream(const LlamaCliRun& run, execution::ProgressSender progress)
      : run(&run), progress(std::move(progress)) {}

  const LlamaCliRun* run;
  execution::ProgressSender progress;
  std::string stdout_bytes;
  execution::StreamingProgressState progress_state;
  std::optional<Clock::time_point> last_update;

  void on_line(std::string_view line) {
    stdout_bytes.append(line);
    stdout_bytes.push_back('\n');
    const std::string output = execution::extract_generation(json::utf8::to_valid_lossy(stdout_bytes), run->prompt);
    if (output.size() > run->max_completion_output_bytes) {
      // Throwing here kills the tool: an over-long answer is not read to its end.
      execution::ensure_completion_output_within_limit(run->max_completion_output_bytes, output);
    }
    if (!execution::should_emit_streaming_progress(last_update, run->progress_update_min_interval)) return;
    progress.send(execution::build_generation_progress_update(output, run->chat, run->args.stop_sequences, false,
                                                              progress_state));
  }
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Ends when the job is to stop, keeping the signal for the caller.
asio::awaitable<bool> note_job_stop(execution::JobStopReceiver stop,
                                    std::shared_ptr<std::optional<execution::JobStopSignal>> seen) {
  *seen = co_await execution::wait_for_job_stop(stop);
  co_return seen->has_value();
}

std::string optional_code_text(const async::ExitStatus& status) {
  const std::optional<int> code = status.code();
  return code ? fmt::format("Some({})", *code) : "None";
}

}  // namespace

std::string sampling_number_text(float value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  std::string text(buffer, end);
  return text == "-0" ? "0" : text;
}

bool llama_draft_rule_holds(std::optional<bool> adaptive_speculative_decoding, std::uint32_t max_tokens,
                            std::uint32_t configured_context_size, std::string_view prompt) {
  if (adaptive_speculative_decoding == false || max_tokens < 128) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t bytes = std::min<std::uint64_t>(prompt.size(), kMax);
  const std::uint32_t estimate = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(bytes + 3, kMax) / 4));
  const float budget_value = std::round(0.85f * static_cast<float>(configured_context_size));
  const std::uint32_t budget =
      budget_value >= static_cast<float>(kMax) ? static_cast<std::uint32_t>(kMax)
                                               : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(budget_value));
  return std::min(budget, estimate) < configured_context_size;
}

std::vector<std::string> job_stop_sequences(const models::InferenceParameters& parameters) {
  std::vector<std::string> out;
  if (!parameters.stop_sequences) return out;
  for (const std::string& sequence : *parameters.stop_sequences) {
    if (!sequence.empty()) out.push_back(sequence);
  }
  return out;
}

ArgList build_llama_cli_args(const LlamaCliArgs& in) {
  ArgList args{"--simple-io", "--log-disable",    "--no-escape", "--no-display-prompt", "--no-show-timings",
               "--single-turn", "--ctx-size", std::to_string(in.context_size)};
  if (in.prompt_cache) {
    args.insert(args.end(), {"--prompt-cache", in.prompt_cache->string()});
    if (in.prompt_cache_all) args.emplace_back("--prompt-cache-all");
  }
  args.insert(args.end(), {"--n-predict", std::to_string(in.max_tokens), "--temp", sampling_number_text(in.temperature)});
  if (in.top_p) args.insert(args.end(), {"--top-p", sampling_number_text(*in.top_p)});
  if (in.seed) args.insert(args.end(), {"--seed", std::to_string(*in.seed)});
  if (in.draft_model) args.insert(args.end(), {"--model-draft", in.draft_model->string()});
  for (const std::string& sequence : in.stop_sequences) args.insert(args.end(), {"--reverse-prompt", sequence});
  args.insert(args.end(), {"--file", in.prompt_file.string()});
  if (in.reasoning_off) args.insert(args.end(), {"--reasoning", "off"});
  if (in.threads) args.insert(args.end(), {"--threads", std::to_string(*in.threads)});
  if (in.gpu_layers) args.insert(args.end(), {"--gpu-layers", *in.gpu_layers});
  apply_llama_rpc_args(args, in.rpc_servers, in.tensor_split);
  apply_llama_model_args(args, in.source);
  return args;
}

asio::awaitable<TextGenerationOutcome> run_llama_cli_generation(LlamaCliRun run, execution::ProgressSender progress,
                                                                execution::JobStopReceiver stop) {
  const ToolPromptFile prompt_file = ToolPromptFile::write(run.prompt);
  run.args.prompt_file = prompt_file.path();
  async::Command command{.program = run.program, .args = build_llama_cli_args(run.args)};

  auto stream = std::make_shared<LlamaCliStream>(run, progress);
  auto stop_seen = std::make_shared<std::optional<execution::JobStopSignal>>();

  async::RunOptions options;
  options.stdout_handling = async::StreamLines{.on_line = [stream](std::string_view line) { stream->on_line(line); }};
  options.stderr_handling = async::CaptureOutput{.max_bytes = 64 * 1024};
  options.time_limit = async::saturating_seconds(run.inference_timeout_secs);
  options.stop = [stop, stop_seen] { return note_job_stop(stop, stop_seen); };

  const Clock::time_point start = Clock::now();
  std::optional<async::ProcessOutput> ran;
  std::optional<std::string> start_failure;
  try {
    async::ProcessOutput output = co_await async::run(std::move(command), std::move(options));
    ran.emplace(std::move(output));
  } catch (const std::system_error& error) {
    start_failure = error.what();
  }
  if (start_failure) throw Error(fmt::format("failed to start {}: {}", run.program, *start_failure));
  const std::uint64_t duration_ms = elapsed_ms(start);

  if (ran->stopped && *stop_seen) co_return TextGenerationOutcome{TextGenerationOutcome::Stopped{**stop_seen}};
  if (ran->timed_out) throw Error(fmt::format("llama-cli timed out after {}s", run.inference_timeout_secs));

  const std::string raw = std::string(text::trim(json::utf8::to_valid_lossy(stream->stdout_bytes)));
  if (!ran->status.success()) {
    const std::string errors = std::string(text::trim(json::utf8::to_valid_lossy(ran->stderr_output.bytes)));
    throw Error(fmt::format("llama-cli exited with status {}: {}", optional_code_text(ran->status),
                            errors.empty() ? raw : errors));
  }
  const std::string extracted = execution::extract_generation(raw, run.prompt);
  std::string output(execution::apply_stop_sequences(extracted, run.args.stop_sequences).text);
  progress.send(execution::build_generation_progress_update(output, run.chat, run.args.stop_sequences, true,
                                                            stream->progress_state));
  if (output.empty() && !(run.chat != nullptr && execution::chat_empty_output_is_acceptable(*run.chat))) {
    throw Error("llama-cli returned empty output");
  }
  const models::InferenceFinishReason finish_reason =
      execution::infer_generation_finish_reason(run.job->parameters, run.chat, output);
  co_return TextGenerationOutcome{TextGenerationOutcome::Completed{std::move(output), duration_ms, finish_reason}};
}

}  // namespace zarn::backends
