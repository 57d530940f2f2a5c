/*
 * Runs one chat session as a loop of model turns and tool calls. The runtime is provisioned first,
 * then each turn generates from the rendered prompt, and its tool outputs join the conversation
 * from which the next prompt is rendered. A turn without tool calls ends the loop with its answer,
 * and the turn limit ends it with a fixed text. A stop during provisioning or a tool call returns
 * the stopped outcome instead.
 */
#include "src/openclaw/session.hpp"

#include <chrono>
#include <limits>

#include "core/error/error.hpp"
#include "core/types/utc_time.hpp"
#include "src/openclaw/chat_defaults.hpp"
#include "src/openclaw/workspace_tools.hpp"

namespace zarn::openclaw {
namespace {

// Counts generations, not tool calls: one turn may run several tools.
constexpr int kOpenClawTurnLimit = 4;
constexpr std::string_view kSessionWorkspacePath = "/workspace";

template <class T>
T saturating_add(T a, T b) {
  // Compares before adding, so the sum cannot wrap: for 32-bit a = 4294967290 and b = 10, a
  // exceeds 4294967285 and the maximum is returned. Holds for non-negative b.
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

// A final answer reached max_tokens when it used them all (a limit of 0 is no limit).
models::InferenceFinishReason final_finish_reason(const OpenClawSessionJob& job, std::uint32_t turn_tokens,
                                                  models::InferenceFinishReason generated) {
  // Looks at the last turn alone, not the session's sum: with max_tokens 100, turns of 80 and then
  // 60 tokens keep the generated reason, while a final turn of 100 gives `Length`.
  return job.max_tokens != 0 && turn_tokens >= job.max_tokens ? models::InferenceFinishReason::Length : generated;
}

}  // namespace

boost::asio::awaitable<OpenClawSessionOutcome> run_openclaw_session(const OpenClawRuntimeSupervisor* host,
                                                                   const OpenClawSessionJob& job,
                                                                   OpenClawTurnSteps& steps, OpenClawStopWait stop) {
  if (host == nullptr) throw Error("OpenClaw runtime host is not enabled on this node");
  // Taken before provisioning, so the reported duration includes making the container ready.
  const auto started = std::chrono::steady_clock::now();
  // Each call consumes the stop it is given, so it gets a copy and `stop` remains usable for the
  // tool calls below.
  OpenClawStopWait provisioning_stop = stop;
  const OpenClawProvisioning provisioning =
      co_await host->ensure_runtime(job.request, UtcTime::now(), std::move(provisioning_stop));
  if (std::holds_alternative<OpenClawStopped>(provisioning)) co_return OpenClawSessionOutcome{OpenClawStopped{}};
  const OpenClawProvisionedRuntime& runtime = std::get<OpenClawProvisionedRuntime>(provisioning);

  models::ChatExecutionRequest conversation = openclaw_chat_request(job.request.chat);
  std::string prompt = co_await steps.render_prompt(conversation);

  OpenClawSessionCompleted completed{.tokens_in = job.input_tokens};
  for (int turn = 0;; ++turn) {
    const OpenClawGeneration generation = co_await steps.generate(conversation, prompt);
    // Counts the raw output, so text that the parser turns into tool calls is counted too.
    const std::uint32_t turn_tokens = co_await steps.count_completion_tokens(generation.raw_output);
    completed.tokens_out = saturating_add(completed.tokens_out, turn_tokens);
    OpenClawParsedTurn parsed = steps.parse(generation.raw_output, conversation);

    if (parsed.tool_calls.empty()) {
      // Falls back to the unparsed output when the parser yields no content.
      completed.output = parsed.content ? std::move(*parsed.content) : generation.raw_output;
      completed.finish_reason = final_finish_reason(job, turn_tokens, generation.finish_reason);
      break;
    }

    // The assistant message with its calls goes in before the tool messages, which refer back to
    // it by call id.
    conversation.messages.push_back({.role = models::ChatRole::Assistant,
                                     .content = parsed.content.value_or(""),
                                     .tool_calls = parsed.tool_calls});
    // Calls run one after another, so outputs are recorded in the order the model asked for them.
    for (const models::ChatToolCall& call : parsed.tool_calls) {
      OpenClawStopWait call_stop = stop;
      OpenClawToolRun run =
          co_await host->execute_tool_call(job.request.runtime_id, runtime.container, call, std::move(call_stop));
      // A stop here drops the outputs gathered so far; the outcome carries none of them.
      if (std::holds_alternative<OpenClawStopped>(run)) co_return OpenClawSessionOutcome{OpenClawStopped{}};
      std::string& output = std::get<std::string>(run);
      // Copies the output into the result first, because the push below moves it into the
      // conversation.
      completed.result.tool_outputs.push_back({.id = call.id,
                                               .name = call.function.name,
                                               .arguments = call.function.arguments,
                                               .status = std::string(openclaw_tool_output_status(output)),
                                               .output = output});
      conversation.messages.push_back(
          {.role = models::ChatRole::Tool, .content = std::move(output), .tool_call_id = call.id});
    }

    // With a limit of 4 this holds at turn 3, after that turn's tools have run: their outputs are
    // in the result, but no further turn reads them.
    if (turn + 1 == kOpenClawTurnLimit) {
      completed.output = kOpenClawToolRoundLimitText;
      completed.finish_reason = models::InferenceFinishReason::Length;
      break;
    }
    // A tool the first turn was steered to is not forced again.
    conversation.tool_choice = models::ChatToolChoice{models::ChatToolChoiceMode::Auto};
    prompt = co_await steps.render_prompt(conversation);
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  completed.duration_ms = static_cast<std::uint64_t>(elapsed.count());
  completed.result.content = completed.output;
  completed.result.runtime_id = job.request.runtime_id;
  completed.result.status = models::OpenClawRuntimeStatus::Ready;
  completed.result.workspace_path = std::string(kSessionWorkspacePath);
  co_return OpenClawSessionOutcome{std::move(completed)};
}

}  // namespace zarn::openclaw
