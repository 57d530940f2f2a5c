#pragma once
// One OpenClaw session: the job's runtime made ready, then up to four model turns, each turn's
// tool calls run in order in the runtime's container and fed back into the conversation, until
// the model answers without tool calls or the fourth turn's tools have run.
//
//   ensure_runtime ──> render ──> generate ──> count ──> parse ──(tool calls)──> run each call ─┐
//                        ^                                 │                                   │
//                        │                           (no tool calls)                     (turn < 4)
//                        │                                 v                                   │
//                        │                             completed <──────(turn 4)───────────────┤
//                        └─────────────── tool choice auto, render anew ──────────────────────┘
//
// The model steps belong to the runtime, which hands them in as OpenClawTurnSteps.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/execution_result.hpp"
#include "core/models/open_claw_request.hpp"
#include "core/models/open_claw_result.hpp"
#include "src/openclaw/runtime_supervisor.hpp"

namespace zarn::openclaw {

// One generation of the job's model.
struct OpenClawGeneration {
  std::string raw_output;
  models::InferenceFinishReason finish_reason = models::InferenceFinishReason::Stop;
};

// A generation read as tool calls or an answer.
struct OpenClawParsedTurn {
  std::optional<std::string> content;
  std::vector<models::ChatToolCall> tool_calls;
};

// What a session needs of the runtime. Each step throws its own error, which ends the session
// as it is (the caller turns it into the job's failure; the parser's failure stays its own).
// Used by one session at a time.
class OpenClawTurnSteps {
 public:
  virtual ~OpenClawTurnSteps() = default;
  // The prompt of the conversation.
  virtual boost::asio::awaitable<std::string> render_prompt(const models::ChatExecutionRequest& conversation) = 0;
  // One generation from `prompt`; throws also when its output is over the completion size limit.
  virtual boost::asio::awaitable<OpenClawGeneration> generate(const models::ChatExecutionRequest& conversation,
                                                              const std::string& prompt) = 0;
  // The tokens of a generation's raw output (counted or estimated; never fails).
  virtual boost::asio::awaitable<std::uint32_t> count_completion_tokens(const std::string& raw_output) = 0;
  // The raw output read against the conversation's tools.
  virtual OpenClawParsedTurn parse(const std::string& raw_output,
                                   const models::ChatExecutionRequest& conversation) = 0;
};

// The job as a session sees it.
struct OpenClawSessionJob {
  models::OpenClawExecutionRequest request;
  std::uint32_t max_tokens = 0;    // 0: no limit
  std::uint32_t input_tokens = 0;  // the prepared prompt's count
};

// A session that reached its final text.
struct OpenClawSessionCompleted {
  std::string output;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;  // all turns, saturating
  std::uint64_t duration_ms = 0;  // since the session began, provisioning included
  models::InferenceFinishReason finish_reason = models::InferenceFinishReason::Stop;
  models::OpenClawExecutionResult result;
};

// Completed, or stopped by the job's stop signal while a container command ran, bringing the
// runtime up or running a tool (the results gathered until then are dropped; the caller knows
// which stop it was).
using OpenClawSessionOutcome = std::variant<OpenClawSessionCompleted, OpenClawStopped>;

// The final text when the fourth turn still asked for tools.
inline constexpr std::string_view kOpenClawToolRoundLimitText =
    "OpenClaw reached the tool round limit before a final answer.";

// Runs the session on `host` (null when the host is off). Throws `Error` "OpenClaw runtime host
// is not enabled on this node" without a host, the provisioning error (see ensure_runtime), a
// tool call's error (see execute_tool_call), or a step's own error. The stop signal is watched
// only while a container command runs (provisioning's or a tool's); the model steps watch it on
// their own.
boost::asio::awaitable<OpenClawSessionOutcome> run_openclaw_session(const OpenClawRuntimeSupervisor* host,
                                                                   const OpenClawSessionJob& job,
                                                                   OpenClawTurnSteps& steps, OpenClawStopWait stop);

}  // namespace zarn::openclaw
