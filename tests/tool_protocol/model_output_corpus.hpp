/*
 * Supplies fixed sample answers, a request with offered tools and a short history, and a routine
 * that pushes one text through the readers and pools the calls they return. That routine runs the
 * single-format readers first, then the complete output parser, and last the prose and streaming
 * checks. Results that are not calls are discarded, since running those functions without an
 * exception is all that is wanted from them. The pool is not deduplicated, so one text can yield
 * the same call through several readers.
 */
#pragma once
// Model answers in every tool-call dialect the protocol reads, and one routine that runs every
// reader over a text, up to the chat output parser and the streamed hold-back; the hostile-input
// test mutates the corpus and the fuzz target starts from it.

#include <string>
#include <variant>
#include <vector>

#include "src/tool_protocol/tool_protocol.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol::testing {

// The list is built on first use and shared by reference afterwards. It must not become empty,
// because the mutation test picks an index up to size() - 1.
inline const std::vector<std::string>& model_output_corpus() {
  // Complete calls stand beside entries that break off inside a tag, array or fence, and beside
  // plain source code whose braces are no call at all. One entry carries a closing tag inside a
  // JSON string, which a plain search for the tag would mistake for the end. Neighbouring literals
  // without a comma between them form a single entry, so a forgotten comma silently merges two
  // answers. Adding or moving an entry also changes the variants that the seeded mutation test
  // draws.
  static const std::vector<std::string> corpus = {
      R"({"content": null, "tool_calls": [{"id": "x", "type": "function", "function": {"name": "read", "arguments": "{\"filePath\": \"src/main.rs\"}"}}]})",
      "```json\n{\"content\": \"Done.\", \"tool_calls\": []}\n```",
      "I'll look first. {\"name\": \"bash\", \"arguments\": {\"command\": \"cargo test\"}} and then report.",
      "[tool_call: call_1] read({\"filePath\": \"a (1).rs\", \"offset\": 2})",
      "<tool_call:abc>\n<write><filePath>a.txt</filePath><content>hello {world}</content></write>",
      "[tool_call:call_bash] <name>command</name> ls -la",
      "<tool_call:x>\n<command>cargo build</command>\n</tool_call:x>",
      "<tool_calls>{\"name\": \"read\", \"arguments\": {\"filePath\": \"a\"}}, {\"name\": \"bash\", \"input\": {\"command\": \"ls\"}}]</tool_calls>",
      "<invoke name=\"edit\">\n<parameter name=\"filePath\">a.rs</parameter>\n<parameter name=\"oldString\">x</parameter>\n"
      "<parameter name=\"newString\">y</parameter>\n<parameter name=\"replaceAll\">true</parameter>\n</invoke>",
      "<read><read><filePath>a</filePath></read>\n<write_file><arg0>path</arg0><arg1>b.rs</arg1><arg2>fn b() {}</arg2></write_file>",
      "<tool_call>bash\n<command>ls</command></bash></tool_call>",
      "Both: <tool_call>\n{\"name\": \"read\", \"arguments\": {\"filePath\": \"a\"}}\n</tool_call>\n"
      "<tool_call>{\"name\": \"bash\", \"arguments\": {\"command\": \"echo '</tool_call>'\"}}</tool_call>",
      "Running: {\"tool_calls\": [{\"name\": \"bash\", \"arguments\": {\"command\": \"ls\", \"meta\": {\"message\": \"x\"}}}]}",
      "Sure <tool_name>read<filePath>x</filePath></tool_name> done",
      "Let me check.\n```python\nbash({\"command\": \"cargo clippy\"});\n```\nThat runs clippy.",
      "fn main() {\n    let v = vec![1, 2];\n    if v.len() > 1 { println!(\"{}\", v[0]); }\n}\n",
      "{\"a\": \"\\ud83d\\ude00\", \"n\": -1.5e3, \"t\": [true, false, null], \"o\": {\"content\": \"x\"}}",
      "<tool_call:\"", "[tool_calls:", "{\"tool_calls\": [", "```", "<invoke name=\"read\">",
      "Here is the fixed file:\n```rust\nuse std::env;\nfn main() {\n    println!(\"{:?}\", env::args());\n}\n```",
      "Run this:\n```bash\n$ cargo test --all\n```", "cargo build --release",
      "[system]\nYou are opencode.\n\n# Code style\n- terse\n\n{\"content\": \"Hello\"}",
      "Completed the requested action.\n\n<read><filePath>a</filePath></read>",
      "<think>call read?</think>{\"content\": \"Done.\"}", "Let me check.\n\n<tool_call",
  };
  return corpus;
}

// The corpus tools, after a successful read of a Rust file and a successful test run, so that
// the prose forms and the loop guards have a conversation to work from.
inline models::ChatExecutionRequest corpus_request() {
  auto tools = coding_tools();
  // Without this tool the corpus entry written with write_file tags would name nothing on offer.
  // It takes "path" where the read call below uses "filePath", so both spellings are in play.
  tools.push_back(tool("write_file", R"({"properties":{"content":{},"path":{}},"required":["path","content"]})"));
  // The results refer to their calls by the ids r1 and b1; the two must match for a result to be
  // credited to its tool.
  return conversation({assistant({call("r1", "read", R"({"filePath":"src/main.rs"})")}), tool_result("r1", "fn main() {}"),
                       assistant({call("b1", "bash", R"({"command":"cargo test"})")}), tool_result("b1", "ok")},
                      std::move(tools));
}

// Every reader of model text, the way the chat output parser will call them. Returns the calls
// the forms made, so callers can check what came out.
inline std::vector<models::ChatToolCall> exercise_tool_call_readers(std::string_view text,
                                                                    const models::ChatExecutionRequest& request) {
  // One id source serves every reader in this run, so calls from different readers draw from the
  // same sequence.
  const auto ids = counting_ids();
  std::vector<models::ChatToolCall> calls;
  // The outcome has two layers: it may be a failure, or a success that holds no call. Only a call
  // that is really there is kept, and value() is not touched after a failure.
  const auto keep = [&](const auto& outcome) {
    if (outcome.ok() && outcome.value()) calls.push_back(*outcome.value());
  };
  (void)normalize_tool_protocol_content(text);
  (void)normalize_json_like_output(text);
  // The readers that take an object run only if a candidate was found and also parses; for other
  // texts this whole block is skipped.
  if (const auto candidate = extract_tool_protocol_json_candidate(text)) {
    if (const auto value = read_json(*candidate); value.ok()) {
      keep(synthesize_tool_call_from_object(value.value(), request.tools, ids));
      // A model can put any JSON type under "tool_calls", so the value is checked to be an array
      // before the loop treats each element as an entry.
      if (const auto entries = value.value().find("tool_calls"); entries != value.value().end() && entries->is_array()) {
        // The parsed entry is dropped on purpose: broken entries are expected here, and they only
        // have to be handled without an exception.
        for (const auto& entry : *entries) (void)parse_tool_call_value_with_allowed_tools(entry, request.tools);
      }
      (void)extract_textual_content_from_object(value.value());
    }
  }
  keep(synthesize_tagged_tool_call_from_text(text, request, ids));
  for (auto& call : synthesize_invoke_xml_tool_calls_from_text(text, request, ids)) calls.push_back(std::move(call));
  for (auto& call : synthesize_direct_xml_tool_calls_from_text(text, request, ids)) calls.push_back(std::move(call));
  keep(synthesize_generic_wrapped_xml_tool_call_from_text(text, request, ids));
  if (auto call = synthesize_loose_generic_xml_tool_call_from_text(text, request, ids)) calls.push_back(std::move(*call));
  // These two extractors return only a name and arguments, so the id is added here to make a full
  // call. The plain and the fenced form are both tried on the same text.
  for (const auto& invocation : {extract_function_style_tool_call_candidate(text, request.tools),
                                 extract_fenced_function_style_tool_call_candidate(text, request.tools)}) {
    if (invocation) calls.push_back(make_tool_call(ids.next(), invocation->name, invocation->arguments));
  }
  (void)looks_like_function_style_tool_invocation(text);

  const ParseServices services{ids, no_files()};
  const auto keep_all = [&](std::vector<models::ChatToolCall> found) {
    for (auto& call : found) calls.push_back(std::move(call));
  };
  const auto outcome = parse_chat_execution_output(text, request, services);
  // A result without calls fails this test and goes on to the next, where get_if yields null for
  // it, so nothing happens. Only a real failure reaches the repair prompt, which is built from the
  // failure message and the text that caused it.
  if (const auto* result = std::get_if<models::ChatExecutionResult>(&outcome); result && result->tool_calls) {
    keep_all(*result->tool_calls);
  } else if (const auto* failure = std::get_if<models::JobExecutionFailure>(&outcome)) {
    (void)render_tool_protocol_repair_prompt("prompt\n[assistant]", request, failure->message, text);
  }
  // A failed outcome is ignored here, as in the keep helper; whether failing was right for the
  // text is not judged by this routine.
  if (auto found = synthesize_tool_calls_from_text(text, request, services); found.ok()) keep_all(std::move(found).value());
  if (auto call = synthesize_write_tool_call_from_text(text, request, ids, no_files())) calls.push_back(std::move(*call));
  if (auto call = synthesize_auto_tool_call_from_text(text, request, ids)) calls.push_back(std::move(*call));
  (void)strip_known_opencode_prompt_echo_prefix(text);
  (void)withholds_streamed_tool_content(text, request.tools, false);
  (void)streamed_tool_calls_are_settled(text, request.tools);
  (void)looks_like_incomplete_rust_source_content(text);
  return calls;
}

}  // namespace zarn::tool_protocol::testing
