/*
 * Reduces the members of a JSON object to bit masks and judges from those whether it has the shape
 * of a tool-protocol answer. A member name is mapped to a key, each key owns one bit, and the
 * masks record which keys were seen and what kind of value each held last. The verdict reads only
 * this state, so it holds for the whole object only once the last member has been added.
 */
#include "src/tool_protocol/protocol_keys.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace zarn::tool_protocol {
namespace {

constexpr std::array<std::pair<std::string_view, ProtocolKey>, 14> kKeys{{
    {"tool_calls", ProtocolKey::ToolCalls},
    {"tool_call", ProtocolKey::ToolCall},
    {"function_call", ProtocolKey::FunctionCall},
    {"name", ProtocolKey::Name},
    {"arguments", ProtocolKey::Arguments},
    {"input", ProtocolKey::Input},
    {"parameters", ProtocolKey::Parameters},
    {"function", ProtocolKey::Function},
    {"text", ProtocolKey::Text},
    {"output", ProtocolKey::Output},
    {"result", ProtocolKey::Result},
    {"content", ProtocolKey::Content},
    {"message", ProtocolKey::Message},
    {"response", ProtocolKey::Response},
}};

// Key values run from 0 to 13, so each fits in a 16-bit mask; Name is 3 and gives 0x0008. A key
// with a value above 15 would lose its bit in the cast.
constexpr std::uint16_t bit(ProtocolKey key) noexcept {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(key));
}

constexpr std::uint16_t kCallKeyBits = bit(ProtocolKey::ToolCalls) | bit(ProtocolKey::ToolCall) | bit(ProtocolKey::FunctionCall);
constexpr std::uint16_t kArgumentKeyBits =
    bit(ProtocolKey::Arguments) | bit(ProtocolKey::Input) | bit(ProtocolKey::Parameters) | bit(ProtocolKey::Function);
constexpr std::uint16_t kTextKeyBits = bit(ProtocolKey::Text) | bit(ProtocolKey::Output) | bit(ProtocolKey::Result) |
                                    bit(ProtocolKey::Content) | bit(ProtocolKey::Message) | bit(ProtocolKey::Response);

}  // namespace

std::optional<ProtocolKey> protocol_key_of(std::string_view name) noexcept {
  for (const auto& [text, key] : kKeys) {
    if (text == name) return key;
  }
  return std::nullopt;
}

void ProtocolKeyFacts::add_member(std::optional<ProtocolKey> key, MemberValueKind kind) noexcept {
  // An unknown name leaves the masks alone but sets a flag that is never cleared, which rules out
  // the text-only case for this object.
  if (!key) {
    other_key_ = true;
    return;
  }
  const std::uint16_t b = bit(*key);
  present_ |= b;
  // The bit is set or cleared on each addition, so a "name" that is first a string and then a
  // number ends with its string bit clear, while present_ still holds it.
  string_ = static_cast<std::uint16_t>(kind == MemberValueKind::String ? string_ | b : string_ & ~b);
  string_or_null_ = static_cast<std::uint16_t>(kind != MemberValueKind::Other ? string_or_null_ | b : string_or_null_ & ~b);
}

bool ProtocolKeyFacts::looks_like_tool_protocol() const noexcept {
  if ((present_ & kCallKeyBits) != 0) return true;
  if ((string_ & bit(ProtocolKey::Name)) != 0 && (present_ & kArgumentKeyBits) != 0) return true;
  // {"text": null} passes here, but {"text": 5} has no string or null, and {"text": "a", "id": 1}
  // fails through other_key_.
  return !other_key_ && present_ != 0 && (present_ & ~kTextKeyBits) == 0 && (string_or_null_ & kTextKeyBits) != 0;
}

ProtocolKeyFacts protocol_key_facts(const nlohmann::json& object) {
  ProtocolKeyFacts facts;
  // Without this check items() would also walk an array, with its indices as member names. Empty
  // facts make the verdict false.
  if (!object.is_object()) return facts;
  for (const auto& [name, value] : object.items()) {
    const MemberValueKind kind = value.is_string() ? MemberValueKind::String
                                 : value.is_null() ? MemberValueKind::Null
                                                   : MemberValueKind::Other;
    facts.add_member(protocol_key_of(name), kind);
  }
  return facts;
}

}  // namespace zarn::tool_protocol
