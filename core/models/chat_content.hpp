#pragma once
// The content of a chat message arrives as a string, null or an array of typed parts; everything
// after the read works on one text per message. Only text parts are accepted, so a conversation
// holding images or other parts fails to read instead of being run without them.

#include <string>
#include <variant>

#include "core/json/value.hpp"

namespace zarn::models {

struct ChatContentError {
  std::string message;
  bool operator==(const ChatContentError&) const = default;
};

// null gives "", a string itself, an array the texts of its text parts joined with nothing in
// between; anything else is refused with a fixed text. Pure.
std::variant<std::string, ChatContentError> normalize_chat_message_content_value(const json::Value& content);

// Reader of a present `content` key: the normalised text, or a json::WireError whose message is
// the normalisation's text.
std::string deserialize_chat_message_content(const json::Value& content);

}  // namespace zarn::models
