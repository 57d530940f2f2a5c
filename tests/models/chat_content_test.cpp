/*
 * Checks how the content of a chat message, whatever shape it arrives in, is reduced to one
 * string. The two table tests parse JSON text and pass the value straight to the normaliser, whose
 * result is a variant of either the text or a ChatContentError. The later tests take the longer
 * path through the ChatMessage reader, where a refusal turns into a read failure with the same
 * wording, and through the writer, which puts out a plain string.
 */
#include <gtest/gtest.h>

#include "core/models/chat.hpp"
#include "core/models/chat_content.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::read_failure;

// Whole messages are compared, so these must match the refusal texts to the letter. The
// unsupported-type text has no constant because it quotes the type that was sent.
constexpr std::string_view kNotTextShape = "chat message content must be a string, null, or an array of text parts";
constexpr std::string_view kPartNotObject = "chat message content parts must be objects when content is an array";
constexpr std::string_view kPartNoType = "chat message content parts must include a string type";
constexpr std::string_view kPartTextNotString = "chat message text parts must include a string text value";

// Parsing comes first, so a case must be well-formed JSON, and a string case carries its own
// quotes inside the raw literal.
std::variant<std::string, ChatContentError> normalize(std::string_view content) {
  return normalize_chat_message_content_value(json::parse(content));
}

// Parts are joined with no separator, so ab and cd give abcd, and a text part whose text is absent
// or null adds nothing. Whitespace is kept untrimmed, and extra members such as image_url do not
// spoil a text part.
TEST(ChatContent, AcceptedShapesBecomeOneText) {
  const struct {
    std::string_view content;
    std::string_view text;
  } cases[] = {
      {"null", ""},
      {R"(" \n padded\t ")", " \n padded\t "},
      {"[]", ""},
      {R"([{"type":"text","text":"ab"},{"type":"text","text":"cd"}])", "abcd"},
      {R"([{"type":"text"},{"type":"text","text":null},{"type":"text","text":"x"}])", "x"},
      {R"([{"type":"text","text":"x","image_url":{"url":7},"cache_control":null}])", "x"},
      // Taken as a JSON value: a repeated key keeps its last value.
      {R"([{"type":"image","type":"text","text":1,"text":"last"}])", "last"},
      // A NUL byte stays in the text, where later checks can see it.
      {R"("a\u0000b")", std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // The copy made from a string_view keeps its length, so the NUL case compares three bytes; a
    // view built without the explicit 3 would end at the NUL and hold just a.
    EXPECT_EQ(normalize(c.content), (std::variant<std::string, ChatContentError>{std::string(c.text)})) << c.content;
  }
}

// One bad part refuses the whole array, even after a good one, and no partial text comes back.
// Type names are matched by case, so Text is refused where text is accepted.
TEST(ChatContent, RefusedShapesGiveTheirFixedText) {
  const struct {
    std::string_view content;
    std::string_view error;
  } cases[] = {
      {"true", kNotTextShape},
      {"12", kNotTextShape},
      {R"({"type":"text","text":"a part without its array"})", kNotTextShape},
      {R"(["bare string"])", kPartNotObject},
      {R"([{"type":"text","text":"a"},null])", kPartNotObject},
      {"[{}]", kPartNoType},
      {R"([{"type":null,"text":"a"}])", kPartNoType},
      {R"([{"text":5}])", kPartNoType},  // the type rules come before the text rule
      {R"([{"type":"text","text":5}])", kPartTextNotString},
      {R"([{"type":"text","text":["a"]}])", kPartTextNotString},
      {R"([{"type":"image_url","image_url":{"url":"https://example.com/cat.png"}}])",
       "unsupported chat message content part type 'image_url'; only text parts are supported"},
      {R"([{"type":"text","text":"kept?"},{"type":"Text","text":"a"}])",
       "unsupported chat message content part type 'Text'; only text parts are supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.content), (std::variant<std::string, ChatContentError>{ChatContentError{std::string(c.error)}}))
        << c.content;
  }
}

TEST(ChatContent, MessageReadFailsWithTheNormalisationText) {
  // The part has no text member either, but an unsupported type is enough to refuse it.
  const auto failure = read_failure<ChatMessage>(R"({"role":"user","content":[{"type":"input_audio"}]})");
  EXPECT_EQ(failure.kind, json::ErrorKind::InvalidValue);
  EXPECT_EQ(failure.message, "unsupported chat message content part type 'input_audio'; only text parts are supported");
  EXPECT_EQ(read_failure<ChatMessage>(R"({"role":"user","content":{}})").message, kNotTextShape);
  // Malformed JSON is the reader's own failure, not the normalisation's.
  EXPECT_EQ(read_failure<ChatMessage>(R"({"role":"user","content":[{"type":"text",]})").kind, json::ErrorKind::Syntax);
}

TEST(ChatContent, AbsentOrNullContentIsEmptyAndIsWrittenAsAString) {
  for (const std::string_view text : {R"({"role":"assistant"})", R"({"role":"assistant","content":null})"}) {
    const auto message = wire::from_json<ChatMessage>(text);
    EXPECT_EQ(message.content, "");
    EXPECT_EQ(wire::to_json(message), R"({"role":"assistant","content":""})");
  }
  // The array shape is not remembered: two parts go in and the single string ab comes out.
  const auto parts = wire::from_json<ChatMessage>(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})");
  EXPECT_EQ(wire::to_json(parts), R"({"role":"user","content":"ab"})");
}

}  // namespace
}  // namespace zarn::models
