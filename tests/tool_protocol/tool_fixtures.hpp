#pragma once
// Offered tools, requests and deterministic call ids for the tool-call protocol tests.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/call_ids.hpp"
#include "src/tool_protocol/offered_tools.hpp"
#include "src/tool_protocol/parse_services.hpp"

namespace zarn::tool_protocol::testing {

// A function tool; `schema` is its parameters' JSON Schema as text, or empty for none.
inline models::ChatToolDefinition tool(std::string name, std::string_view schema = {}) {
  models::ChatToolDefinition definition;
  definition.function.name = std::move(name);
  if (!schema.empty()) definition.function.parameters = nlohmann::json::parse(schema);
  return definition;
}

// The tools most tests offer, with the schemas coding agents commonly give them.
inline std::vector<models::ChatToolDefinition> coding_tools() {
  return {
      tool("read", R"({"type":"object","properties":{"filePath":{"type":"string"},"offset":{"type":"integer"}},"required":["filePath"]})"),
      tool("write", R"({"type":"object","properties":{"filePath":{"type":"string"},"content":{"type":"string"}},"required":["filePath","content"]})"),
      tool("bash", R"({"type":"object","properties":{"command":{"type":"string"},"description":{"type":"string"},"timeout":{"type":"number"}},"required":["command"]})"),
      tool("edit", R"({"type":"object","properties":{"filePath":{"type":"string"},"oldString":{"type":"string"},"newString":{"type":"string"},"replaceAll":{"type":"boolean"}},"required":["filePath","oldString","newString"]})"),
  };
}

inline models::ChatExecutionRequest request_with(std::vector<models::ChatToolDefinition> tools) {
  models::ChatExecutionRequest request;
  request.tools = std::move(tools);
  return request;
}

inline models::ChatExecutionRequest with_choice(models::ChatExecutionRequest request, models::ChatToolChoiceMode mode) {
  request.tool_choice = models::ChatToolChoice{mode};
  return request;
}

// The "description" member that shell calls get when the model leaves it out.
inline constexpr std::string_view kShellDescriptionMember = R"("description":"Execute suggested shell command")";

// A found view as an owned text, for comparing with expected values.
inline std::optional<std::string> owned(std::optional<std::string_view> view) {
  if (!view) return std::nullopt;
  return std::string(*view);
}

// Ids "call_1", "call_2", ... in the order they are drawn.
inline CallIdSource counting_ids() {
  auto next = std::make_shared<int>(0);
  return CallIdSource([next] { return "call_" + std::to_string(++*next); });
}

// A conversation, message by message.
inline models::ChatToolCall call(std::string id, std::string name, std::string arguments) {
  return make_tool_call(std::move(id), std::move(name), std::move(arguments));
}

inline models::ChatMessage user(std::string content) {
  models::ChatMessage message;
  message.content = std::move(content);
  return message;
}

inline models::ChatMessage assistant(std::vector<models::ChatToolCall> calls, std::string content = {}) {
  models::ChatMessage message;
  message.role = models::ChatRole::Assistant;
  message.content = std::move(content);
  message.tool_calls = std::move(calls);
  return message;
}

inline models::ChatMessage tool_result(std::string call_id, std::string content) {
  models::ChatMessage message;
  message.role = models::ChatRole::Tool;
  message.content = std::move(content);
  message.tool_call_id = std::move(call_id);
  return message;
}

inline models::ChatExecutionRequest conversation(std::vector<models::ChatMessage> messages,
                                                 std::vector<models::ChatToolDefinition> tools = coding_tools()) {
  auto request = request_with(std::move(tools));
  request.messages = std::move(messages);
  return request;
}

// A file system that holds nothing.
inline const PathExists& no_files() {
  static const PathExists none = [](const std::filesystem::path&) { return false; };
  return none;
}

// Counting ids, and a file system that holds exactly `files`.
inline ParseServices test_services(std::vector<std::string> files = {}) {
  return ParseServices{counting_ids(), [files = std::move(files)](const std::filesystem::path& path) {
                         return std::find(files.begin(), files.end(), path.string()) != files.end();
                       }};
}

}  // namespace zarn::tool_protocol::testing
