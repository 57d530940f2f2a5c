#pragma once
// When two tool calls are the same call. Answers carry thousands of calls and conversations
// hundreds, so the comparisons go through hashes that agree with the equality: a call's
// arguments are read once, and finding its equals costs one lookup, not a pass over the others.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::tool_protocol {

// A tool call with its arguments read once. Views the call, which must outlive it.
class ComparableToolCall {
 public:
  explicit ComparableToolCall(const models::ChatToolCall& call);

  const models::ChatToolCall& call() const noexcept { return *call_; }

  // same_tool_call: the same name, and the same arguments: byte-equal, equal as JSON values
  // (member order and number spelling aside), or, when either is not JSON, equal after trimming.
  bool same_call_as(const ComparableToolCall& other) const;
  // Equal for calls that same_call_as finds the same.
  std::size_t hash() const noexcept { return hash_; }

  // same_call_as, or two "bash" calls whose arguments are JSON objects with the same "command"
  // and "workdir" (trimmed; absent or not a string on both sides counts as equal).
  bool repeats(const ComparableToolCall& other) const;
  // Equal for calls that repeats() finds identical.
  std::size_t repeat_hash() const noexcept { return repeat_hash_; }

 private:
  const models::ChatToolCall* call_;
  std::string_view trimmed_arguments_;
  std::optional<nlohmann::json> arguments_;  // the trimmed arguments read as JSON
  bool whole_json_ = false;                   // the untrimmed arguments read as JSON too
  std::size_t hash_ = 0;
  std::size_t repeat_hash_ = 0;
};

bool same_tool_call(const models::ChatToolCall& a, const models::ChatToolCall& b);

}  // namespace zarn::tool_protocol
