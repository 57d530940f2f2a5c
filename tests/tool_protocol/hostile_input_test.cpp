/*
 * Damages known model answers at random and feeds them, along with extremely nested or repetitive
 * texts, to the tool-call readers, checking that nothing throws and that what comes out stays well
 * formed or small in number. Each corpus answer is read as it stands and then in 300 mutated
 * variants, each variant once raw and once after lossy UTF-8 conversion. A single random generator
 * runs through the whole loop, so the order of the corpus and the number of draws decide every
 * later variant.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json/utf8.hpp"
#include "tests/tool_protocol/model_output_corpus.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::corpus_request;
using testing::exercise_tool_call_readers;
using testing::model_output_corpus;

// Whatever a reader makes of any text: calls of offered tools whose arguments are one JSON object.
void expect_sound_calls(std::string_view text, const models::ChatExecutionRequest& request) {
  std::vector<models::ChatToolCall> calls;
  // A failed ASSERT returns from this helper only, so the calling loop still goes on to the next
  // text.
  ASSERT_NO_THROW(calls = exercise_tool_call_readers(text, request)) << text;
  for (const auto& call : calls) {
    EXPECT_NE(find_offered_tool(request.tools, call.function.name), nullptr) << call.function.name << " from " << text;
    const auto arguments = read_json(call.function.arguments);
    EXPECT_TRUE(arguments.ok() && arguments.value().is_object()) << call.function.arguments << " from " << text;
  }
  // The extractor and the predicate must agree: whatever is cut out as a candidate has to pass the
  // check for candidates.
  const auto candidate = extract_tool_protocol_json_candidate(text);
  if (candidate) {
    EXPECT_TRUE(looks_like_tool_protocol_json_candidate(*candidate)) << text;
  }
}

std::string mutate(const std::string& original, const std::vector<std::string>& corpus, std::mt19937& random) {
  std::string text = original;
  // Both ends are included, so an index into n elements needs pick(n - 1), while pick(n) can also
  // give the position just past the end.
  const auto pick = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(random); };
  for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
    // This may equal the size; the length is then 0, and erase, substr and insert all still accept
    // the position.
    const std::size_t at = pick(text.size());
    const std::size_t length = pick(text.size() - at);
    switch (pick(3)) {
      case 0:  // cut
        text.erase(at, length);
        break;
      case 1:  // duplicate a stretch somewhere else
        text.insert(pick(text.size()), text.substr(at, length));
        break;
      case 2:  // flip bytes
        // An earlier cut can have emptied the text, and size() - 1 would then wrap around to a
        // huge bound.
        for (std::size_t flips = 1 + pick(4); flips > 0 && !text.empty(); --flips) {
          // The mask lies between 1 and 255 and is never 0, so each flip really changes its byte.
          text[pick(text.size() - 1)] ^= static_cast<char>(1 + pick(254));
        }
        break;
      default: {  // splice in a piece of another answer
        const std::string& other = corpus[pick(corpus.size() - 1)];
        const std::size_t from = pick(other.size());
        text.insert(at, other.substr(from, pick(other.size() - from)));
        break;
      }
    }
  }
  return text;
}

// A fixed seed makes every run try the same variants, so a failure here can be replayed.
TEST(HostileModelOutput, MutatedAnswersNeverCrashOrThrow) {
  const auto request = corpus_request();
  const auto& corpus = model_output_corpus();
  std::mt19937 random(0x5eed);
  for (const auto& answer : corpus) {
    expect_sound_calls(answer, request);
    for (int variant = 0; variant < 300; ++variant) {
      // Every variant starts again from the intact answer, so damage does not build up beyond the
      // one to four edits of a single call.
      const std::string text = mutate(answer, corpus, random);
      expect_sound_calls(text, request);
      // What the backends hand over after their one lossy conversion.
      expect_sound_calls(zarn::json::utf8::to_valid_lossy(text), request);
    }
  }
}

TEST(HostileModelOutput, ExtremeNestingAndRepetitionEndQuietly) {
  const auto request = corpus_request();
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string texts[] = {
      repeat("{\"tool_calls\":", 50'000),
      repeat("[", 100'000) + repeat("]", 100'000),
      repeat("{\"content\":{\"name\":\"read\",\"input\":", 20'000) + "{}" + repeat("}}", 20'000),
      repeat("<read>", 30'000) + "<filePath>a</filePath>" + repeat("</read>", 10),
      repeat("[tool_call:x] read(", 20'000),
      repeat("<tool_call>", 20'000) + repeat("<name>", 20'000),
      repeat("<tool_call>{\"name\": \"\"}</tool_call>", 20'000),
      repeat("x <tool_call>{\"name\": \"read\", \"a\": \"", 20'000),
      repeat("\"{\\\"", 50'000),
      repeat("read(", 50'000) + repeat(")", 50'000),
  };
  for (const auto& text : texts) {
    std::vector<models::ChatToolCall> calls;
    ASSERT_NO_THROW(calls = exercise_tool_call_readers(text, request));
    // Thousands of repeated fragments must not turn into thousands of calls; the limit counts the
    // calls of all readers together.
    EXPECT_LE(calls.size(), 3U);
  }
}

}  // namespace
}  // namespace zarn::tool_protocol
