#pragma once
// The chat output parser's outcome as one JSON line, and the input that asks for it, shared by
// `wire-check --parse-chat-output`, `wire-check --repair-prompt` and the golden-corpus test:
//   input   {"request": <ChatExecutionRequest>, "output": "<raw model text>", "prompt": "<optional>"}
//   outcome {"kind":"final","content":...}
//           {"kind":"tool_calls","content":...,"tool_calls":[{"name":...,"arguments":<JSON value>}]}
//           {"kind":"failure","failure_class":...,"message":...}

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"
#include "src/tool_protocol/chat_output.hpp"

namespace zarn::test_support {

struct ChatOutputCheckInput {
  models::ChatExecutionRequest request;
  std::string output;
  std::string prompt;  // the prompt a repair block is appended to; empty when not given
};

// Throws std::runtime_error naming what does not read.
ChatOutputCheckInput read_chat_output_check_input(std::string_view json_text);

// Members in the order shown above; each call's "id" too when `with_ids`.
nlohmann::ordered_json chat_output_outcome_json(const tool_protocol::ChatOutputOutcome& outcome, bool with_ids);

}  // namespace zarn::test_support
