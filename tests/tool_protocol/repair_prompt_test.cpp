/*
 * Checks the prompt that asks a model to answer again after its output was rejected, and the rule
 * that decides whether such a retry happens at all. The prompt is built from the old prompt, the
 * request with its message history, the rejection reason and the rejected text. Fixed rules come
 * first, then hints drawn from the history, then one closing assistant cue. Tests of hints compare
 * the end of the prompt, so they fix the wording and order of the last hints but do not rule out
 * further lines before them.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/tool_protocol/repair_prompt.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using models::JobExecutionFailure;
using models::NodeJobFailureClass;
using testing::assistant;
using testing::call;
using testing::conversation;
using testing::tool_result;

// The reason is more than text to print: the same conversation gets different hints for different
// reasons, and the unverified-mutation reason below is the one that brings out the request to
// verify.
constexpr std::string_view kNotAnObject = "tool-enabled chat output must be a JSON object";
constexpr std::string_view kUnverified = "tool-enabled chat output completed without verifying the last file mutation";
constexpr const char* kEditLib = R"({"filePath":"src/lib.rs","oldString":"+","newString":"-"})";

// The search resumes one character after each hit, so overlapping matches count separately: aa is
// found twice in aaa.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The old prompt ends in an assistant cue with loose spaces after it. That cue has to be taken off
// before the block is added and put back at the end, or the model would see a cue in the middle of
// its instructions. The rejected text is trimmed as well, so the spaces around [1, 2] vanish.
TEST(RepairPrompt, TheWholeBlockAfterAPlainRejection) {
  const std::string prompt = render_tool_protocol_repair_prompt("You are a helper.\n\n[assistant]\n  ", conversation({}),
                                                                kNotAnObject, " [1, 2] ");
  EXPECT_EQ(prompt,
            "You are a helper.\n\n"
            "[tool_protocol_repair]\n"
            "Your previous answer was rejected.\n"
            "Reason: tool-enabled chat output must be a JSON object\n"
            "Rejected output:\n"
            "[1, 2]\n\n"
            "Respond again from scratch now.\n"
            "Rules:\n"
            "- Do not emit XML, pseudo-XML tags, a <tool_calls> wrapper tag, or a tool_protocol wrapper object.\n"
            "- Do not emit marker-only text like <tool_call:id> or [tool_call:id].\n"
            "- Do not emit partial wrappers such as a bare <tool_calls> opener or a partial JSON object.\n"
            "- If you use a tool, output exactly one valid JSON object with content set to null and one tool_calls entry.\n"
            "- If you do not need a tool, output exactly one valid JSON object with tool_calls set to null.\n"
            "- Do not output markdown fences, reasoning, or scratch work.\n"
            "- Emit a valid tool call if it can advance the task; otherwise emit a short plain-language final answer.\n"
            "- If you use a tool, make it concrete and complete in a single valid tool block.\n\n"
            "[assistant]\n");

  // A second repair starts from the first one's prompt: two blocks, one cue.
  const std::string again = render_tool_protocol_repair_prompt(prompt, conversation({}), kNotAnObject, "{}");
  // Blocks pile up with each retry, so the earlier rejection stays visible to the model, while the
  // cue moves to the new end.
  EXPECT_EQ(count_of(again, "[tool_protocol_repair]"), 2U);
  EXPECT_EQ(count_of(again, "[assistant]"), 1U);
  EXPECT_TRUE(again.ends_with("single valid tool block.\n\n[assistant]\n"));

  // With a required tool choice the softer rule, which allows a short final answer, is not enough:
  // the retry must demand a call.
  const auto required = testing::with_choice(conversation({}), models::ChatToolChoiceMode::Required);
  EXPECT_NE(render_tool_protocol_repair_prompt("", required, kNotAnObject, "x").find(
                "- You must emit a valid tool call in this retry.\n"),
            std::string::npos);
}

TEST(RepairPrompt, TheRejectedTextIsCutAtTwelveHundredCharacters) {
  // Cuts the excerpt out of the finished prompt. The 17 is the length of the heading with its line
  // feed, and the blank line before the closing instruction marks the end, so a change to either
  // wording breaks this helper before it says anything about the limit.
  const auto excerpt_of = [](const std::string& rejected) {
    const std::string prompt = render_tool_protocol_repair_prompt("", conversation({}), kNotAnObject, rejected);
    const std::size_t begin = prompt.find("Rejected output:\n") + 17;
    return prompt.substr(begin, prompt.find("\n\nRespond again") - begin);
  };
  // The 1200 characters take 2400 bytes, so a limit counted in bytes would already cut this text.
  // It must pass whole; one x more makes 1201 characters, and the x gives way to the truncation
  // mark.
  std::string exact;
  for (int i = 0; i < 1200; ++i) exact += "\xC3\xA9";  // one character, two bytes
  EXPECT_EQ(excerpt_of(exact), exact);
  EXPECT_EQ(excerpt_of(exact + "x"), exact + "\n...[truncated]");
  // The colour reset and the window-title sequence are removed together with the white space.
  // Nothing is left, and a placeholder stands in so that the heading is not followed by a blank.
  EXPECT_EQ(excerpt_of(" \x1b[0m \n\x1b]0;title\x07 "), "(empty output)");
}

TEST(RepairPrompt, VerificationHintsNameTheChangedFile) {
  // Builds a history that ends in a successful edit with no check after it. The optional test run
  // comes before the edit, so it cannot vouch for the new contents, but it does supply a command
  // to suggest.
  const auto after_edit = [](bool with_earlier_test) {
    std::vector<models::ChatMessage> messages;
    if (with_earlier_test) {
      messages = {assistant({call("b0", "bash", R"({"command":" cargo test "})")}), tool_result("b0", "ok")};
    }
    messages.push_back(assistant({call("e1", "edit", kEditLib)}));
    messages.push_back(tool_result("e1", "Edit applied."));
    return conversation(std::move(messages));
  };
  const std::string shell_hint =
      "- You must emit a valid tool call in this retry.\n"
      "- You already mutated `src/lib.rs` after the last successful verification. Do not emit another write or edit "
      "tool call or a final answer yet. Emit exactly one `bash` tool call now to verify the latest contents of "
      "`src/lib.rs`.";
  // The command was recorded with spaces around it and is quoted trimmed. Without an earlier run,
  // the next check expects the hint to stop before the suggestion.
  EXPECT_TRUE(render_tool_protocol_repair_prompt("p", after_edit(true), kUnverified, "Done.")
                  .ends_with(shell_hint + " Prefer rerunning `cargo test`.\n\n[assistant]\n"));
  EXPECT_TRUE(render_tool_protocol_repair_prompt("p", after_edit(false), kUnverified, "Done.")
                  .ends_with(shell_hint + "\n\n[assistant]\n"));

  // Replacing the offered tools changes how the hint asks for the check: with no bash on offer,
  // reading the file back has to do. The target still comes from the earlier edit call, although
  // edit itself is no longer offered.
  auto read_only_check = after_edit(false);
  read_only_check.tools = {testing::tool("read_file"), testing::tool("write_file")};
  EXPECT_TRUE(render_tool_protocol_repair_prompt("p", read_only_check, kUnverified, "Done.")
                  .ends_with("Do not emit another write_file or apply_patch tool call or a final answer yet. Emit exactly "
                             "one `read_file` tool call for `src/lib.rs` now to verify the latest contents.\n\n[assistant]\n"));

  // With no history there is no path to name, so the hint falls back to a general request for one
  // verification call.
  auto no_target = conversation({});
  EXPECT_TRUE(render_tool_protocol_repair_prompt("p", no_target, kUnverified, "Done.")
                  .ends_with("- Do not emit another final answer yet. Emit exactly one verification tool call now.\n\n"
                             "[assistant]\n"));
}

TEST(RepairPrompt, HintsFromAConversationThatHasWorked) {
  // The order matters here: a read, then an edit, then a result that starts with a compiler error.
  // The last result counts as a failed check of the edit even though it came from grep, because
  // its text reports the failure.
  const auto failed_check = conversation({
      assistant({call("r1", "read", R"({"filePath":"src/lib.rs"})")}), tool_result("r1", "pub fn add() {}"),
      assistant({call("e1", "edit", kEditLib)}), tool_result("e1", "Edit applied."),
      assistant({call("b1", "grep", R"({"pattern":"x"})")}), tool_result("b1", "error[E0308]: mismatched types"),
  });
  // Three hints stack up in a fixed order: one for the bare opener in the rejected text, one for
  // the failed check after the edit, and one for the file that was read earlier.
  EXPECT_TRUE(render_tool_protocol_repair_prompt("p", failed_check, kNotAnObject, "<tool_calls>")
                  .ends_with("- You already have tool results from this conversation. Do not stop at another partial "
                             "opener. If the task still requires code or file changes, emit exactly one concrete write or "
                             "edit tool call now instead of another read/glob/grep.\n"
                             "- Verification already failed after a mutation to `src/lib.rs`. Do not emit another "
                             "incremental edit for `src/lib.rs` now. Emit exactly one full `write` tool call that replaces "
                             "the complete contents of `src/lib.rs`, then stop.\n"
                             "- You already inspected `src/lib.rs`. If the task still requires code changes, emit exactly "
                             "one concrete write or edit tool call for `src/lib.rs` now. Do not emit another read/glob/grep "
                             "for it.\n\n[assistant]\n"));

  // The hint speaks of apply_patch, list_files and search although just two tools are offered, so
  // these names come as a set that goes with the file tool style. The path is found under path
  // here, where the other style uses filePath.
  auto file_tools = conversation({assistant({call("r1", "read_file", R"({"path":"notes.md"})")}), tool_result("r1", "# Notes")},
                                 {testing::tool("read_file"), testing::tool("write_file")});
  EXPECT_TRUE(render_tool_protocol_repair_prompt("p", file_tools, kNotAnObject, "x")
                  .ends_with("- You already inspected `notes.md`. If the task still requires code changes, emit exactly "
                             "one concrete write_file or apply_patch tool call for `notes.md` now. Do not emit another "
                             "read_file/list_files/search for it.\n\n[assistant]\n"));
}

// The last argument counts the repairs already made: 0 and 2 still allow another, and 3 ends the
// retries.
TEST(RepairPrompt, OnlyProtocolFailuresOfToolRequestsAreRepairedThreeTimes) {
  const auto tools = conversation({});
  const auto protocol = JobExecutionFailure(NodeJobFailureClass::ParseError, "bad");
  EXPECT_TRUE(tool_protocol_failure_is_repairable(tools, protocol, 0));
  EXPECT_TRUE(tool_protocol_failure_is_repairable(tools, protocol, 2));
  EXPECT_FALSE(tool_protocol_failure_is_repairable(tools, protocol, 3));
  // These failures come from running the job, not from the form of the answer, so a new prompt is
  // not tried even on the first attempt.
  for (const auto local : {NodeJobFailureClass::RuntimeFailure, NodeJobFailureClass::ProcessFailure,
                           NodeJobFailureClass::Timeout}) {
    EXPECT_FALSE(tool_protocol_failure_is_repairable(tools, JobExecutionFailure(local, "x"), 0));
  }
  for (const auto repairable : {NodeJobFailureClass::ProtocolMismatch, NodeJobFailureClass::ToolProtocolEmptyFinal,
                                NodeJobFailureClass::RepeatedToolCallLoop}) {
    EXPECT_TRUE(tool_protocol_failure_is_repairable(tools, JobExecutionFailure(repairable, "x"), 1));
  }
  // A request that offers no tools, or forbids their use, has no tool protocol to repair, whatever
  // the failure class. Naming one tool, as below, still counts as a tool request.
  EXPECT_FALSE(tool_protocol_failure_is_repairable(conversation({}, {}), protocol, 0));
  EXPECT_FALSE(tool_protocol_failure_is_repairable(testing::with_choice(tools, models::ChatToolChoiceMode::None), protocol, 0));
  auto named = tools;
  named.tool_choice = models::ChatToolChoice{models::ChatNamedToolChoice{.function = {.name = "read"}}};
  EXPECT_TRUE(tool_protocol_failure_is_repairable(named, protocol, 0));
}

}  // namespace
}  // namespace zarn::tool_protocol
