// Reading tool calls out of 200 KiB model answers with 20 tools offered: every textual form in
// the order the chat output parser tries them, plus the search for an embedded tool-protocol
// object. A brace-heavy Rust answer is the case that a "JSON parse at every brace" rule would
// make quadratic; the nested and repeated inputs are hostile texts aimed at the same weakness.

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

}  // namespace
