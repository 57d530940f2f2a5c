// libFuzzer target for the readers of tool calls in model output: any text must come back as
// calls of offered tools whose arguments are one JSON object, or as nothing, without a crash or
// an exception; and the one-pass index of embedded JSON objects must agree with a JSON read at
// every brace.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/utf8.hpp"
#include "tests/tool_protocol/model_output_corpus.hpp"

namespace {

using namespace zarn::tool_protocol;

void check_readers(std::string_view text, const zarn::models::ChatExecutionRequest& request) {
  for (const auto& call : testing::exercise_tool_call_readers(text, request)) {
    if (find_offered_tool(request.tools, call.function.name) == nullptr) __builtin_trap();
    const auto arguments = read_json(call.function.arguments);
    if (!arguments.ok() || !arguments.value().is_object()) __builtin_trap();
  }
}

void check_object_index(std::string_view text) {
  const auto spans = find_json_object_spans(text);
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    const auto object = extract_leading_json_object(text.substr(i));
    if (!object) continue;
    if (next == spans.size() || spans[next].begin != i || spans[next].end != i + object->size()) __builtin_trap();
    const auto read = read_json(*object);
    const bool protocol = read.ok() && looks_like_tool_protocol_json_object(read.value());
    if (spans[next].keys.looks_like_tool_protocol() != protocol) __builtin_trap();
    ++next;
  }
  if (next != spans.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto request = testing::corpus_request();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check_readers(text, request);
    check_readers(zarn::json::utf8::to_valid_lossy(text), request);
    if (size <= 4096) check_object_index(text);
  } catch (...) {
    __builtin_trap();
  }
  return 0;
}
