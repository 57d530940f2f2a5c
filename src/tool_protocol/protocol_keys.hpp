#pragma once
// The member names that make a JSON object look like a tool-protocol answer, and the one rule
// that decides it. The rule reads only facts about an object's own members, so the same facts
// can be gathered from a parsed value or while scanning raw text.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace zarn::tool_protocol {

enum class ProtocolKey : std::uint8_t {
  ToolCalls,
  ToolCall,
  FunctionCall,
  Name,
  Arguments,
  Input,
  Parameters,
  Function,
  // The text keys of an answer.
  Text,
  Output,
  Result,
  Content,
  Message,
  Response,
};

// The key for a member name, compared exactly; nothing for any other name.
std::optional<ProtocolKey> protocol_key_of(std::string_view name) noexcept;

// What a member's value is, as far as the rule cares.
enum class MemberValueKind : std::uint8_t { String, Null, Other };

// Facts about an object's members. Members are added in document order; a repeated key
// replaces the facts of its earlier value, as the dynamic value keeps the last one.
class ProtocolKeyFacts {
 public:
  void add_member(std::optional<ProtocolKey> key, MemberValueKind kind) noexcept;

  // A tool-protocol answer: it has "tool_calls", "tool_call" or "function_call"; or a string
  // "name" beside "arguments", "input", "parameters" or "function"; or only text keys, at least
  // one of them a string or null. An empty object is not one.
  bool looks_like_tool_protocol() const noexcept;

 private:
  std::uint16_t present_ = 0;
  std::uint16_t string_ = 0;
  std::uint16_t string_or_null_ = 0;
  bool other_key_ = false;
};

// The facts of a parsed object's members; nothing for any other value.
ProtocolKeyFacts protocol_key_facts(const nlohmann::json& object);

}  // namespace zarn::tool_protocol
