/*
 * Pins the exact JSON text of the requests sent to the llama server and the MLX worker, and the
 * way their replies are read back. Requests are compared as whole strings, so field order and
 * left-out options both count. Replies are parsed with from_json and compared by value, while
 * malformed input goes in a table to expect_read_failures with the error kind and message it must
 * give.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/backends/llama/llama_server_records.hpp"
#include "src/backends/mlx/mlx_worker_records.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::backends {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;

// JSON has no spelling for NaN or infinity, so these two check that such a value is written as
// null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(LlamaServerRecords, CompletionRequestLeavesOutOnlyAbsentOptions) {
  // The initialiser is positional: the empty options are top_p, seed and, at the end, id_slot.
  // Their keys vanish from the text, while the empty stop list is still written as [].
  LlamaServerCompletionRequest request{"<|user|>hi", 256, 0.2f, std::nullopt, std::nullopt, {}, true, true, std::nullopt};
  EXPECT_EQ(wire::to_json(request),
            R"({"prompt":"<|user|>hi","n_predict":256,"temperature":0.2,"stop":[],"stream":true,"cache_prompt":true})");
  // An option that is present but not finite keeps its key: infinity in top_p gives null, where an
  // empty top_p gives nothing. Zero and false do not count as absent either, so n_predict and
  // stream are written.
  request = {"p\n\"q\"", 0, kNaN, kInfinity, 42, {"</s>", "\n\n"}, false, true, 3};
  EXPECT_EQ(wire::to_json(request),
            R"({"prompt":"p\n\"q\"","n_predict":0,"temperature":null,"top_p":null,"seed":42,"stop":["</s>","\n\n"],)"
            R"("stream":false,"cache_prompt":true,"id_slot":3})");
}

TEST(LlamaServerRecords, ChunksSkipTheServersOtherFigures) {
  EXPECT_EQ(wire::from_json<LlamaServerCompletionChunk>(R"({"content":"Hel"})"),
            (LlamaServerCompletionChunk{"Hel", std::nullopt, std::nullopt}));
  // A null content reads the same as a missing one, and unknown keys are skipped together with
  // their nested objects and arrays. A stopped_limit of false must stay distinct from an absent
  // one.
  EXPECT_EQ(wire::from_json<LlamaServerCompletionChunk>(
                R"({"stop":true,"stopped_limit":false,"content":null,"id_slot":0,"tokens_predicted":12,)"
                R"("timings":{"predicted_per_second":41.5,"prompt_ms":12.25},"generation_settings":{"n_ctx":4096,)"
                R"("samplers":["top_k","temperature"]},"stopping_word":""})"),
            (LlamaServerCompletionChunk{std::nullopt, true, false}));
  EXPECT_EQ(wire::from_json<LlamaServerCompletionChunk>("{}\n"), LlamaServerCompletionChunk{});
  // A record may also arrive as an array in field order. This one stops after two of the three
  // fields, and the optional third is then left empty.
  EXPECT_EQ(wire::from_json<LlamaServerCompletionChunk>(R"(["a",null])"), (LlamaServerCompletionChunk{"a", {}, {}}));

  const FailureCase cases[] = {
      {R"({"stop":"true"})", ErrorKind::WrongType, "invalid type: string \"true\", expected a boolean"},
      {R"({"content":1})", ErrorKind::WrongType, "invalid type: integer `1`, expected a string"},
      {R"({"content":"a","content":"b"})", ErrorKind::DuplicateField, "duplicate field `content`"},
      {R"({"content":"a"} {"content":"b"})", ErrorKind::TrailingCharacters, "trailing characters"},
      {"[DONE]", ErrorKind::Syntax, "expected value"},
      {R"("text")", ErrorKind::WrongType, "invalid type: string \"text\", expected struct LlamaServerCompletionChunk"},
      {R"([null,null,null,null])", ErrorKind::InvalidLength,
       "invalid length 4, expected struct LlamaServerCompletionChunk with 3 elements"},
  };
  expect_read_failures<LlamaServerCompletionChunk>(cases);
}

TEST(MlxWorkerRecords, GenerateRequestLeavesOutOnlyAbsentOptions) {
  // 0.7f must come out as 0.7, the shortest text for that float; widening it to double first would
  // give 0.699999988079071.
  MlxWorkerGenerateRequest request{"req-1", "generate", "hello", "raw", 128, 0.7f, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(wire::to_json(request),
            R"({"id":"req-1","op":"generate","input":"hello","input_format":"raw","max_tokens":128,)"
            R"("temperature":0.7,"stop":[]})");
  request.input_format = "chat";
  request.top_p = 0.95f;
  request.seed = 7;
  request.stop = {"<|im_end|>"};
  EXPECT_EQ(wire::to_json(request),
            R"({"id":"req-1","op":"generate","input":"hello","input_format":"chat","max_tokens":128,)"
            R"("temperature":0.7,"top_p":0.95,"seed":7,"stop":["<|im_end|>"]})");
}

TEST(MlxWorkerRecords, EventsNeedTheirIdAndKind) {
  EXPECT_EQ(wire::from_json<MlxWorkerEvent>(R"({"id":"req-1","event":"done"})"),
            (MlxWorkerEvent{"req-1", "done", std::nullopt, std::nullopt}));
  EXPECT_EQ(wire::from_json<MlxWorkerEvent>(R"({"event":"chunk","id":"req-1","text":null,"count":3})"),
            (MlxWorkerEvent{"req-1", "chunk", std::nullopt, std::nullopt}));
  EXPECT_EQ(wire::from_json<MlxWorkerEvent>(R"(["req-1","error",null,"out of memory"])"),
            (MlxWorkerEvent{"req-1", "error", std::nullopt, "out of memory"}));
  EXPECT_EQ(wire::from_json<MlxWorkerEvent>("{\"id\":\"r\",\"event\":\"chunk\",\"text\":\"a\\nb\"}\r\n"),
            (MlxWorkerEvent{"r", "chunk", "a\nb", std::nullopt}));

  // With both required fields gone, the error names id, which comes first in the record. The
  // one-element array ends before the required event, and five elements are one more than the
  // fields.
  const FailureCase cases[] = {
      {R"({"id":"req-1"})", ErrorKind::MissingField, "missing field `event`"},
      {"{}", ErrorKind::MissingField, "missing field `id`"},
      {R"({"id":"r","event":"chunk","text":5})", ErrorKind::WrongType, "invalid type: integer `5`, expected a string"},
      {R"({"id":"r","event":"done"} trailing)", ErrorKind::TrailingCharacters, "trailing characters"},
      {R"(["r"])", ErrorKind::InvalidLength, "invalid length 1, expected struct MlxWorkerEvent with 4 elements"},
      {R"(["r","done",null,null,null])", ErrorKind::InvalidLength,
       "invalid length 5, expected struct MlxWorkerEvent with 4 elements"},
      {"null", ErrorKind::WrongType, "invalid type: null, expected struct MlxWorkerEvent"},
  };
  expect_read_failures<MlxWorkerEvent>(cases);
}

}  // namespace
}  // namespace zarn::backends
