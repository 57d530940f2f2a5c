#pragma once
// Offered tools, requests and deterministic call ids for the tool-call protocol tests.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/chat.hpp"
#include "src/tool_protocol/call_ids.hpp"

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

}  // namespace zarn::tool_protocol::testing
