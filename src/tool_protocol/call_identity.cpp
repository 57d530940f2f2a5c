/*
 * Decides whether two tool calls ask for the same thing and supplies hashes for looking such calls
 * up. The constructor reads the arguments once and works out both hashes; the comparisons then use
 * the stored text view and JSON value. Calls that a comparison finds equal must also hash alike,
 * so a change to either comparison needs the matching change to its hash.
 */
#include "src/tool_protocol/call_identity.hpp"

#include <functional>

#include "core/text/text.hpp"
#include "src/tool_protocol/json_text.hpp"

namespace zarn::tool_protocol {
namespace {

using JsonValue = nlohmann::json;

// The shifted seed makes the result depend on order, so that the same values mixed in another
// order as a rule hash apart.
std::size_t mix(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t text_hash(std::string_view text) noexcept { return std::hash<std::string_view>{}(text); }

// Agrees with the value's ==: numbers hash by their value as a double (an integer and a float
// that compare equal hash alike), object members in key order. Values read by read_json nest
// at most json::kMaxDepth deep, which bounds the recursion.
std::size_t value_hash(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::object: {
      // The small constants used as seeds and tags keep the kinds apart: an empty object hashes to
      // 1 and an empty array to 2.
      std::size_t seed = 1;
      for (const auto& [key, member] : value.items()) seed = mix(mix(seed, text_hash(key)), value_hash(member));
      return seed;
    }
    case JsonValue::value_t::array: {
      std::size_t seed = 2;
      for (const auto& element : value) seed = mix(seed, value_hash(element));
      return seed;
    }
    case JsonValue::value_t::string:
      return mix(3, text_hash(value.get_ref<const std::string&>()));
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float: {
      const double number = value.get<double>();
      // 0.0 and -0.0 compare equal, so both are hashed as 0.0.
      return mix(6, std::hash<double>{}(number == 0.0 ? 0.0 : number));
    }
    default:
      return 7;
  }
}

// The result views the string inside `object`, which must stay unchanged while the view is in use.
std::optional<std::string_view> trimmed_string_member(const JsonValue& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return text::trim(it->get_ref<const std::string&>());
}

std::size_t optional_text_hash(std::optional<std::string_view> text) noexcept {
  return text ? mix(8, text_hash(*text)) : 9;
}

}  // namespace

ComparableToolCall::ComparableToolCall(const models::ChatToolCall& call)
    : call_(&call), trimmed_arguments_(text::trim(call.function.arguments)) {
  if (auto read = read_json(trimmed_arguments_); read.ok()) {
    arguments_ = std::move(read).value();
    // Text trimmed of other Unicode white space than JSON's is no JSON as written.
    const std::string_view whole = call.function.arguments;
    const auto json_space = [](std::string_view part) {
      return part.find_first_not_of(" \t\n\r") == std::string_view::npos;
    };
    // The trimmed view lies inside the original string, so the pointer difference is the number of
    // bytes cut in front. For "{}" with one blank on each side, lead is 1 and the tail starts at 1
    // + 2 = 3.
    const std::size_t lead = static_cast<std::size_t>(trimmed_arguments_.data() - whole.data());
    whole_json_ = json_space(whole.substr(0, lead)) && json_space(whole.substr(lead + trimmed_arguments_.size()));
  }
  const std::size_t name = text_hash(call.function.name);
  // The JSON value is hashed even when whole_json_ is false. Such a call can still equal another
  // by its trimmed text, and equal trimmed texts read as equal values, so the hashes agree.
  hash_ = mix(name, arguments_ ? value_hash(*arguments_) : mix(10, text_hash(trimmed_arguments_)));
  repeat_hash_ = hash_;
  // Here only the name, the command and the workdir count, so bash calls that differ in some other
  // member share a repeat hash, as repeats() requires.
  if (call.function.name == "bash" && arguments_ && arguments_->is_object()) {
    repeat_hash_ = mix(mix(name, optional_text_hash(trimmed_string_member(*arguments_, "command"))),
                       optional_text_hash(trimmed_string_member(*arguments_, "workdir")));
  }
}

bool ComparableToolCall::same_call_as(const ComparableToolCall& other) const {
  if (call_->function.name != other.call_->function.name) return false;
  if (call_->function.arguments == other.call_->function.arguments) return true;
  // whole_json_ is set only after a successful read, so arguments_ holds a value on both sides
  // here.
  if (whole_json_ && other.whole_json_) return *arguments_ == *other.arguments_;
  return trimmed_arguments_ == other.trimmed_arguments_;
}

bool ComparableToolCall::repeats(const ComparableToolCall& other) const {
  if (same_call_as(other)) return true;
  if (call_->function.name != "bash" || other.call_->function.name != "bash") return false;
  if (!whole_json_ || !other.whole_json_ || !arguments_->is_object() || !other.arguments_->is_object()) return false;
  return trimmed_string_member(*arguments_, "command") == trimmed_string_member(*other.arguments_, "command") &&
         trimmed_string_member(*arguments_, "workdir") == trimmed_string_member(*other.arguments_, "workdir");
}

bool same_tool_call(const models::ChatToolCall& a, const models::ChatToolCall& b) {
  return ComparableToolCall(a).same_call_as(ComparableToolCall(b));
}

}  // namespace zarn::tool_protocol
