/*
 * Runs stored chat outputs through the parser twice, once in-process and once through the
 * wire-check program, and holds both to one expectation per fixture directory. The cases load on
 * first use into a shared, name-sorted vector that the tests read but do not change. Call ids can
 * differ from run to run, so they are checked separately and removed before whole outcomes are
 * compared. The last test replays growing prefixes of each output through a model of the progress
 * reporter, to show that streaming never reveals text or calls that the finished answer would
 * contradict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/hidden_reasoning.hpp"
#include "core/text/text.hpp"
#include "src/tool_protocol/chat_output.hpp"
#include "src/tool_protocol/repair_prompt.hpp"
#include "src/tool_protocol/unfinished_syntax.hpp"
#include "tests/support/chat_output_check.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::tool_protocol {
namespace {

using nlohmann::ordered_json;

struct CorpusCase {
  std::string name;
  std::string input;  // what wire-check reads
  test_support::ChatOutputCheckInput parsed;
  ordered_json expect;  // without the keys the test alone reads
  // Limit on what may show while a tool call is still being generated: streamed content has to be
  // a prefix of this. When the fixture lacks the key it is empty, and then no content may show.
  std::string streamed_prose;
  // Stays unset when the fixture has no such key, which skips the check; an empty string is a real
  // expectation.
  std::optional<std::string> echo_stripped;
};

std::vector<CorpusCase> load_corpus() {
  std::vector<CorpusCase> cases;
  const std::filesystem::path root = std::filesystem::path(ZARN_FIXTURES_DIR) / "chat_output";
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    CorpusCase c;
    c.name = entry.path().filename().string();
    const auto request = nlohmann::json::parse(test_support::read_file(entry.path() / "request.json"));
    c.input = nlohmann::json{{"request", request}, {"output", test_support::read_file(entry.path() / "output.txt")}}.dump();
    // Parsed from the same text that is later piped to wire-check, so the library and the program
    // start from identical input.
    c.parsed = test_support::read_chat_output_check_input(c.input);
    c.expect = ordered_json::parse(test_support::read_file(entry.path() / "expect.json"));
    c.streamed_prose = c.expect.value("streamed_prose", "");
    if (c.expect.contains("echo_stripped")) c.echo_stripped = c.expect["echo_stripped"].get<std::string>();
    // The rest of the object is compared whole with a parse outcome, so a key left here that the
    // parser does not produce would fail the case.
    c.expect.erase("streamed_prose");
    c.expect.erase("echo_stripped");
    cases.push_back(std::move(c));
  }
  // Directory iteration has no specified order; sorting keeps the order of cases, and so of
  // failure messages, stable.
  std::sort(cases.begin(), cases.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return cases;
}

const std::vector<CorpusCase>& corpus() {
  // Loaded inside the first test that asks rather than before main, so an unreadable fixture fails
  // a test instead of stopping the program at startup.
  static const std::vector<CorpusCase> cases = load_corpus();
  return cases;
}

// Accepts "call_" followed by 32 lowercase hex digits, 37 characters in total; uppercase digits
// are refused.
bool is_fresh_call_id(std::string_view id) {
  constexpr std::string_view kPrefix = "call_";
  if (!id.starts_with(kPrefix) || id.size() != kPrefix.size() + 32) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Checks the ids against the expectation (a given id, else a fresh one, never twice) and removes them.
void check_and_drop_ids(ordered_json& outcome, const ordered_json& expect, const std::string& name) {
  if (!outcome.contains("tool_calls")) return;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < outcome["tool_calls"].size(); ++i) {
    auto& call = outcome["tool_calls"][i];
    const std::string id = call["id"].get<std::string>();
    // An expectation with no id, or with fewer calls than the outcome, yields an empty string and
    // so asks for a fresh id. A wrong number of calls is left to the comparison of whole outcomes
    // that follows.
    const auto expected = expect.contains("tool_calls") && i < expect["tool_calls"].size()
                              ? expect["tool_calls"][i].value("id", std::string())
                              : std::string();
    if (expected.empty()) {
      EXPECT_TRUE(is_fresh_call_id(id)) << name << ": " << id;
    } else {
      EXPECT_EQ(id, expected) << name;
    }
    EXPECT_TRUE(seen.insert(id).second) << name << ": id " << id << " given twice";
    call.erase("id");
  }
}

// Takes its argument by value because callers pass the expectation from the shared corpus, which
// later tests still need with its ids.
ordered_json without_ids(ordered_json outcome) {
  if (outcome.contains("tool_calls")) {
    for (auto& call : outcome["tool_calls"]) call.erase("id");
  }
  return outcome;
}

TEST(ChatOutputCorpus, EveryCaseThroughTheLibrary) {
  // A missing set of fixtures would let the loops below and in the other tests pass without
  // checking anything; this floor turns that into a failure.
  ASSERT_GE(corpus().size(), 40U);
  for (const auto& c : corpus()) {
    auto outcome = test_support::chat_output_outcome_json(
        parse_chat_execution_output(c.parsed.output, c.parsed.request), true);
    check_and_drop_ids(outcome, c.expect, c.name);
    // ordered_json compares members in sequence, so the order of keys has to match as well as
    // their values.
    EXPECT_EQ(outcome, without_ids(c.expect)) << c.name;
    if (c.echo_stripped) {
      EXPECT_EQ(strip_known_opencode_prompt_echo_prefix(c.parsed.output), *c.echo_stripped) << c.name;
    }
  }
}

TEST(ChatOutputCorpus, EveryCaseThroughWireCheck) {
  for (const auto& c : corpus()) {
    const auto run = test_support::run_program({ZARN_WIRE_CHECK_PATH, "--parse-chat-output"}, {.stdin_text = c.input});
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.out << run.err;
    // Nothing strips ids from the program's output here, so this also requires wire-check to print
    // calls without them.
    EXPECT_EQ(ordered_json::parse(run.out), without_ids(c.expect)) << c.name;
  }
}

TEST(ChatOutputCorpus, WireCheckPrintsTheRepairBlockOfEveryRejectedCase) {
  for (const auto& c : corpus()) {
    auto input = nlohmann::json::parse(c.input);
    input["prompt"] = "[user]\nFix it.\n\n[assistant]\n";
    const auto run =
        test_support::run_program({ZARN_WIRE_CHECK_PATH, "--repair-prompt"}, {.stdin_text = input.dump()});
    const auto line = nlohmann::json::parse(run.out);
    // An accepted output has nothing to repair: wire-check then exits with 1 and prints an error
    // object instead of a prompt.
    if (c.expect["kind"] != "failure") {
      EXPECT_EQ(run.exit_code, 1) << c.name;
      EXPECT_TRUE(line.contains("error")) << c.name;
      continue;
    }
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.out;
    // Built from the message in the fixture, not from anything the program printed, so the program
    // has to arrive at the same failure message by itself.
    const std::string expected = render_tool_protocol_repair_prompt(
        input["prompt"].get<std::string>(), c.parsed.request, c.expect["message"].get<std::string>(), c.parsed.output);
    EXPECT_EQ(line["prompt"], expected) << c.name;
    // The block takes the place of the trailing assistant header: "[user]\nFix
    // it.\n\n[assistant]\n" continues with "[tool_protocol_repair]" where "[assistant]" stood.
    EXPECT_TRUE(expected.starts_with("[user]\nFix it.\n\n[tool_protocol_repair]\n")) << c.name;
  }
}

TEST(ChatOutputCorpus, WireCheckRefusesInputThatDoesNotRead) {
  for (const char* input : {"not json", R"({"output": "x"})", R"({"request": {"messages": 3}, "output": "x"})",
                            R"({"request": {}, "output": 7})"}) {
    for (const char* command : {"--parse-chat-output", "--repair-prompt"}) {
      const auto run = test_support::run_program({ZARN_WIRE_CHECK_PATH, command}, {.stdin_text = input});
      // Exit code 2 marks input that could not be read, as distinct from 1 for readable input with
      // nothing to repair.
      EXPECT_EQ(run.exit_code, 2) << command << " " << input;
      // With exceptions off, unparsable output becomes a discarded value that fails is_object(),
      // so the failure message can still show what was printed.
      const auto line = nlohmann::json::parse(run.out, nullptr, false);
      EXPECT_TRUE(line.is_object() && line.contains("error") && line["error"].is_string()) << input << ": " << run.out;
    }
  }
}

// What the progress reporter of a running job shows for the text generated so far: the visible
// content, or the tool calls once they may go out, or nothing.
struct StreamedUpdate {
  std::optional<std::string> content;
  std::optional<std::vector<models::ChatToolCall>> calls;
};

StreamedUpdate streamed_update(std::string_view generated, const models::ChatExecutionRequest& request, bool complete) {
  // Must outlive visible, which may be a view into it.
  std::string storage;
  const std::string_view visible = text::trim(
      strip_known_opencode_prompt_echo_prefix(text::strip_hidden_reasoning_segments(generated, storage)));
  if (visible.empty()) return {};
  const auto outcome = parse_chat_execution_output(visible, request);
  const auto* result = std::get_if<models::ChatExecutionResult>(&outcome);
  // A prefix that does not parse yet is normal while streaming, so a failure shows nothing instead
  // of an error.
  if (result == nullptr) return {};
  if (result->tool_calls && !result->tool_calls->empty()) {
    // More text could still change calls found in a prefix, so they wait until they are settled; a
    // complete text needs no such wait. Unsettled calls return an empty update rather than falling
    // through to content.
    if (complete || streamed_tool_calls_are_settled(visible, request.tools)) return {std::nullopt, result->tool_calls};
    return {};
  }
  if (!result->content) return {};
  const std::string_view shown = text::trim(strip_known_opencode_prompt_echo_prefix(*result->content));
  if (shown.empty() || withholds_streamed_tool_content(shown, request.tools, complete)) return {};
  // shown points into outcome, which ends with this function, so the text is copied out.
  return {std::string(shown), std::nullopt};
}

// Leaves ids out because each parse may assign new ones, which would make equal calls from two
// prefixes look different.
std::vector<std::string> names_and_arguments(const std::vector<models::ChatToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.function.name + " " + call.function.arguments);
  return out;
}

TEST(ChatOutputCorpus, StreamedPrefixesNeverShowHalfAToolCall) {
  for (const auto& c : corpus()) {
    const auto& request = c.parsed.request;
    if (request.tools.empty()) continue;
    const std::string& output = c.parsed.output;
    const auto finished = streamed_update(output, request, true);
    const std::string kind = c.expect["kind"].get<std::string>();
    if (kind == "final") {
      const std::string content = c.expect["content"].get<std::string>();
      // A finished answer is shown, except the completion notice, which carries no news.
      EXPECT_EQ(finished.content, content == "Completed the requested action." ? std::nullopt : std::optional(content))
          << c.name;
    }
    if (kind != "tool_calls") continue;
    ASSERT_TRUE(finished.calls) << c.name;
    const auto final_calls = names_and_arguments(*finished.calls);
    for (std::size_t end = 0; end < output.size();) {
      // Advances by whole characters, so a prefix never ends inside one: a three-byte character
      // moves end by 3.
      end += json::utf8::decode(std::string_view(output).substr(end)).length;
      // The full text was already judged above as complete; the loop covers proper prefixes.
      if (end == output.size()) break;
      const auto update = streamed_update(std::string_view(output).substr(0, end), request, false);
      if (update.content) {
        EXPECT_TRUE(c.streamed_prose.starts_with(*update.content))
            << c.name << ": shown while streaming: " << *update.content;
      }
      if (update.calls) {
        // Calls shown early must equal the final list in full. If an output ends with two calls,
        // an update carrying just the first one fails here.
        EXPECT_EQ(names_and_arguments(*update.calls), final_calls) << c.name << " at byte " << end;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::tool_protocol
