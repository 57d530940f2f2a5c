// Reading tool calls out of 200 KiB model answers with 20 tools offered: every textual form in
// the order the chat output parser tries them, plus the search for an embedded tool-protocol
// object. A brace-heavy Rust answer is the case that a "JSON parse at every brace" rule would
// make quadratic; the nested and repeated inputs are hostile texts aimed at the same weakness.
//
// Then the whole chat output parser on answers of up to 256 KiB against a 50-message
// conversation: the progress reporter parses the text generated so far on every update, so the
// time per byte must stay flat as the text grows.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/tool_protocol/tool_protocol.hpp"

namespace {

using namespace zarn::tool_protocol;
using zarn::models::ChatExecutionRequest;
using zarn::models::ChatToolDefinition;

constexpr std::size_t kAnswerBytes = 200 * 1024;

ChatExecutionRequest twenty_tools() {
  static const char* const names[] = {"read",       "write",      "edit",       "bash",     "glob",
                                      "grep",       "search",     "git_diff",   "git_status", "list_files",
                                      "read_file",  "write_file", "apply_patch", "webfetch", "todowrite",
                                      "todoread",   "task",       "lsp_hover",  "format",   "runtime_info"};
  ChatExecutionRequest request;
  for (const char* name : names) {
    ChatToolDefinition tool;
    tool.function.name = name;
    tool.function.parameters = nlohmann::json::parse(
        R"({"type":"object","properties":{"filePath":{"type":"string"},"content":{"type":"string"},)"
        R"("command":{"type":"string"},"limit":{"type":"integer"}},"required":["filePath"]})");
    request.tools.push_back(std::move(tool));
  }
  return request;
}

// A model's answer that explains a Rust change and then shows the file: blocks, struct
// literals, format strings, closures and JSON fixtures in raw strings.
const std::string& rust_answer() {
  static const std::string text = [] {
    std::string out = "Here is the updated module. It keeps the public API and fixes the parser.\n\n```rust\n";
    for (int i = 0; out.size() < kAnswerBytes - 200; ++i) {
      out += fmt::format(
          "impl Handler{0} {{\n"
          "    pub fn handle(&mut self, req: &Request) -> Result<Response, Error> {{\n"
          "        let body = serde_json::json!({{\"id\": {0}, \"name\": \"item-{0}\", \"tags\": [\"a\", \"b\"]}});\n"
          "        let fixture = r#\"{{\"content\": {0}, \"nested\": {{\"k\": [1, 2, {{\"v\": null}}]}}}}\"#;\n"
          "        if let Some(x) = self.cache.get(&req.key) {{ return Ok(Response {{ code: 200, body: x.clone() }}); }}\n"
          "        let total = req.items.iter().map(|it| {{ it.len() * {0} }}).sum::<usize>();\n"
          "        println!(\"handled {{}} items in {{:?}}\", total, self.started.elapsed());\n"
          "        match req.kind {{ Kind::A => {{ self.a += 1; }} Kind::B {{ ref inner }} => {{ self.b(inner)?; }} _ => {{}} }}\n"
          "        Ok(Response {{ code: 200, body: body.to_string() }})\n"
          "    }}\n"
          "}}\n\n",
          i);
    }
    out += "```\n\nRun `cargo test` to check it.";
    return out;
  }();
  return text;
}

// Plain prose with the punctuation of an ordinary answer, no tool syntax at all.
const std::string& prose_answer() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; out.size() < kAnswerBytes; ++i) {
      out += fmt::format(
          "Step {}: the scheduler (see the notes above) reads the queue, picks the oldest job and "
          "checks whether its model is staged; when it is not, it asks the cache for room first. "
          "Values such as 3 < 4 and a > b appear in the logs, and so do lists like [a, b] and paths "
          "like src/main.rs. The operator can read the report at any time.\n\n",
          i);
    }
    return out;
  }();
  return text;
}

// Objects nested thousands deep that each look like a tool-protocol answer.
const std::string& nested_protocol_objects() {
  static const std::string text = [] {
    constexpr std::string_view kLevel = R"({"name":"x","arguments":)";
    std::string out;
    std::size_t depth = 0;
    for (; out.size() < kAnswerBytes - kAnswerBytes / 20; ++depth) out += kLevel;
    out += "null";
    out.append(depth, '}');
    return out;
  }();
  return text;
}

// One opening tag of an offered tool repeated over the whole answer.
const std::string& repeated_tags() {
  static const std::string text = [] {
    std::string out;
    while (out.size() < kAnswerBytes) out += "<read>\n";
    out += "<filePath>a</filePath></read>";
    return out;
  }();
  return text;
}

// Every reader the chat output parser runs over an answer that carries no tool call.
std::size_t read_every_form(std::string_view text, const ChatExecutionRequest& request) {
  const CallIdSource& ids = random_call_ids();
  std::size_t found = 0;
  found += extract_tool_protocol_json_candidate(text).has_value();
  found += normalize_json_like_output(text).size();
  found += synthesize_tagged_tool_call_from_text(text, request, ids).ok();
  found += synthesize_invoke_xml_tool_calls_from_text(text, request, ids).size();
  found += synthesize_direct_xml_tool_calls_from_text(text, request, ids).size();
  found += synthesize_generic_wrapped_xml_tool_call_from_text(text, request, ids).ok();
  found += synthesize_loose_generic_xml_tool_call_from_text(text, request, ids).has_value();
  found += extract_function_style_tool_call_candidate(text, request.tools).has_value();
  found += extract_fenced_function_style_tool_call_candidate(text, request.tools).has_value();
  return found;
}

void run_every_form(benchmark::State& state, const std::string& text) {
  const auto request = twenty_tools();
  for (auto _ : state) benchmark::DoNotOptimize(read_every_form(text, request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EveryForm_RustAnswer200KiB(benchmark::State& state) { run_every_form(state, rust_answer()); }
void BM_EveryForm_ProseAnswer200KiB(benchmark::State& state) { run_every_form(state, prose_answer()); }
void BM_EveryForm_NestedProtocolObjects(benchmark::State& state) { run_every_form(state, nested_protocol_objects()); }
void BM_EveryForm_RepeatedTags200KiB(benchmark::State& state) { run_every_form(state, repeated_tags()); }
BENCHMARK(BM_EveryForm_RustAnswer200KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryForm_ProseAnswer200KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryForm_NestedProtocolObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryForm_RepeatedTags200KiB)->Unit(benchmark::kMillisecond);

// The index alone, at growing sizes: time per byte should stay flat.
void BM_JsonObjectSpans_Rust(benchmark::State& state) {
  const std::string text = rust_answer().substr(0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(find_json_object_spans(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonObjectSpans_Rust)->Arg(25 * 1024)->Arg(50 * 1024)->Arg(100 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond);

// A conversation of 50 messages: the user's task, then 49 turns of calls and their results
// (reads, edits and test runs of a few KiB each), as a coding agent sends it after a while.
ChatExecutionRequest fifty_message_conversation() {
  ChatExecutionRequest request = twenty_tools();
  zarn::models::ChatMessage task;
  task.content = "Fix the failing parser tests and keep the public API.";
  request.messages.push_back(task);
  const std::string result_body = [] {
    std::string body;
    while (body.size() < 3000) body += "test parser::tests::case ... ok\n";
    return body;
  }();
  for (int turn = 0; request.messages.size() < 50; ++turn) {
    static const char* const tools[] = {"read", "edit", "bash"};
    const std::string name = tools[turn % 3];
    zarn::models::ChatMessage call_message;
    call_message.role = zarn::models::ChatRole::Assistant;
    zarn::models::ChatToolCall call;
    call.id = fmt::format("call_{}", turn);
    call.function.name = name;
    call.function.arguments = name == "bash" ? R"({"command":"cargo test"})"
                                             : fmt::format(R"({{"filePath":"src/module_{}.rs","oldString":"a","newString":"b"}})", turn);
    call_message.tool_calls = std::vector{call};
    request.messages.push_back(call_message);
    zarn::models::ChatMessage result;
    result.role = zarn::models::ChatRole::Tool;
    result.tool_call_id = call.id;
    result.content = result_body;
    request.messages.push_back(result);
  }
  request.messages.resize(50);
  return request;
}

std::string grown_to(const std::string& text, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += text;
  out.resize(bytes);
  return out;
}

// The tool-protocol object a model writes to replace a whole file: one "write" call whose content
// is `bytes` of Rust source, escaped inside a JSON string.
std::string write_call_answer(std::size_t bytes) {
  nlohmann::json call = {{"name", "write"}, {"arguments", {{"filePath", "src/lib.rs"}, {"content", grown_to(rust_answer(), bytes)}}}};
  return nlohmann::json{{"content", nullptr}, {"tool_calls", nlohmann::json::array({call})}}.dump();
}

void run_chat_output_parse(benchmark::State& state, const std::string& text) {
  const auto request = fifty_message_conversation();
  for (auto _ : state) benchmark::DoNotOptimize(parse_chat_execution_output(text, request).index());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["time_per_byte"] = benchmark::Counter(static_cast<double>(text.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// A whole-file write in the protocol object: the common case of a large tool-enabled answer.
void BM_ParseChatOutput_WriteCall(benchmark::State& state) {
  run_chat_output_parse(state, write_call_answer(static_cast<std::size_t>(state.range(0))));
}
// A final answer in prose with a large Rust block: every text form is tried and finds nothing.
void BM_ParseChatOutput_RustProse(benchmark::State& state) {
  run_chat_output_parse(state, grown_to(rust_answer(), static_cast<std::size_t>(state.range(0))));
}
// A hostile answer: objects nested thousands deep that each look like a protocol answer.
void BM_ParseChatOutput_NestedObjects(benchmark::State& state) {
  run_chat_output_parse(state, nested_protocol_objects().substr(0, static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ParseChatOutput_WriteCall)->RangeMultiplier(2)->Range(32 * 1024, 256 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseChatOutput_RustProse)->RangeMultiplier(2)->Range(32 * 1024, 256 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseChatOutput_NestedObjects)->RangeMultiplier(2)->Range(32 * 1024, 128 * 1024)->Unit(benchmark::kMillisecond);

// The streamed hold-back on the same answers, as the progress reporter runs it on every update.
void BM_StreamedHoldBack_RustProse(benchmark::State& state) {
  const auto request = fifty_message_conversation();
  const std::string text = grown_to(rust_answer(), static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(withholds_streamed_tool_content(text, request.tools, false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamedHoldBack_RustProse)->RangeMultiplier(2)->Range(32 * 1024, 256 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
