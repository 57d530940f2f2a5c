/*
 * Flattens message content into one string, working on an already parsed JSON value. The
 * normaliser reports a refusal as a returned value, and the reader built on it turns that into a
 * thrown wire error for the codec in chat.cpp.
 */
#include "core/models/chat_content.hpp"

#include <fmt/format.h>

#include "core/wire/codec.hpp"

namespace zarn::models {
namespace {

// The content is taken as a JSON value, where a repeated key keeps its last value.
const json::Value* last_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  // The scan runs to the end so that a later duplicate replaces an earlier one; the result points
  // into `object` and must not outlive it.
  for (const auto& member : object.members()) {
    if (member.key == key) found = &member.value;
  }
  return found;
}

}  // namespace

std::variant<std::string, ChatContentError> normalize_chat_message_content_value(const json::Value& content) {
  switch (content.kind()) {
    case json::Kind::Null:
      return std::string();
    case json::Kind::String:
      return content.as_string();
    case json::Kind::Array:
      break;
    default:
      return ChatContentError{"chat message content must be a string, null, or an array of text parts"};
  }
  // An empty array skips the loop and yields "".
  std::string text;
  for (const auto& part : content.items()) {
    if (part.kind() != json::Kind::Object) {
      return ChatContentError{"chat message content parts must be objects when content is an array"};
    }
    const json::Value* type = last_member(part, "type");
    if (type == nullptr || type->kind() != json::Kind::String) {
      return ChatContentError{"chat message content parts must include a string type"};
    }
    // One part of another type refuses the whole content, and text gathered so far is dropped.
    if (type->as_string() != "text") {
      return ChatContentError{fmt::format(
          "unsupported chat message content part type '{}'; only text parts are supported", type->as_string())};
    }
    const json::Value* part_text = last_member(part, "text");
    // A text part without usable text adds nothing: "a", null, "b" gives "ab".
    if (part_text == nullptr || part_text->is_null()) continue;
    if (part_text->kind() != json::Kind::String) {
      return ChatContentError{"chat message text parts must include a string text value"};
    }
    text += part_text->as_string();
  }
  return text;
}

std::string deserialize_chat_message_content(const json::Value& content) {
  auto normalised = normalize_chat_message_content_value(content);
  if (auto* error = std::get_if<ChatContentError>(&normalised)) {
    // This call throws, so the std::get below is reached only when the variant holds the string.
    wire::fail(json::ErrorKind::InvalidValue, std::move(error->message), content);
  }
  return std::get<std::string>(std::move(normalised));
}

}  // namespace zarn::models
