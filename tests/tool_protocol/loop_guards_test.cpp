/*
 * Exercises the judgements made over a conversation's history: whether a tool result means
 * success, whether the last file change has been checked, whether a call repeats an earlier one,
 * and whether an answer or a turn may count as finished. Conversations are written out as
 * assistant messages with calls, followed by tool results that refer to those calls by id. Short
 * result texts such as "ok" or "error: busy" are enough to steer the outcome, because success is
 * read from the content itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/tool_protocol/loop_guards.hpp"
#include "tests/tool_protocol/tool_fixtures.hpp"

namespace zarn::tool_protocol {
namespace {

using testing::assistant;
using testing::call;
using testing::conversation;
using testing::tool_result;
using testing::user;
using Conversation = std::vector<models::ChatMessage>;

// The same path in both constants makes the read count as a check of the edit; tests that need an
// unrelated file spell out their own arguments.
constexpr const char* kEditA = R"({"filePath":"a.rs","oldString":"x","newString":"y"})";
constexpr const char* kReadA = R"({"filePath":"a.rs"})";

// The rows fix an order of precedence. An explicit "ok" or "success" member beats the details, so
// success with exit code 3 still passes; a timeout beats exit code 0; and an integer exit code
// decides when neither is present. Without such a verdict the text rules apply.
TEST(ToolResultSuccess, ReadsJsonVerdictsBeforeTheTextRules) {
  // Letter case does not matter to the text rules, as "ERROR[E0308]" and "Test Result: FAILED"
  // show. An "error:" counts at the start of a line, even after white space, but not in the middle
  // of one, which is why the last row passes. Empty output is a success.
  const struct {
    const char* content;
    bool success;
  } cases[] = {
      {"", true},
      {" (no output) ", true},
      {R"({"ok":false,"details":{"exit_code":0}})", false},
      {R"({"success":true,"details":{"exit_code":3}})", true},
      {R"({"details":{"timed_out":true,"exit_code":0}})", false},
      {R"({"details":{"exit_code":2}})", false},
      {R"({"details":{"exit_code":0}})", true},
      {R"({"details":{"exit_code":1.5},"output":"error: x"})", true},  // no integer: one line that starts with a brace
      {R"({"output":"error: boom"})", true},
      {"compiled\nERROR[E0308]: mismatched types", false},
      {"running 3 tests\nTest Result: FAILED. 2 passed", false},
      {"thread 'main' panicked at src/main.rs:3:5", false},
      {"make: process exited with code 7", false},
      {"bash: cargo: command not found", false},
      {"output <Error>denied</Error>", false},
      {"   error: expected item\r\n", false},
      {"Compiling demo v0.1.0\nFinished dev profile", true},
      {"the error: handling is fine", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_indicates_success(c.content), c.success) << c.content;
}

// The first flag of the expected pair says that a file was changed, the second that the change was
// checked afterwards. A successful bash call or a successful read of the same file counts as the
// check.
TEST(VerificationState, FollowsTheLatestChangeOfItsFile) {
  // Calls of one assistant message count as one turn, so their order within it does not matter. A
  // newer change clears an earlier check, whereas a check that fails later does not undo one that
  // succeeded after the same change.
  const struct {
    const char* name;
    Conversation messages;
    MutationVerificationState expected;
  } cases[] = {
      {"no change", {user("hi"), assistant({call("r", "read", kReadA)}), tool_result("r", "fn a() {}")}, {false, false}},
      {"change and bash in one turn",
       {assistant({call("e", "edit", kEditA), call("b", "bash", R"({"command":"cargo check"})")}),
        tool_result("e", "ok"), tool_result("b", "Finished")},
       {true, true}},
      {"a read placed before the change in the same turn counts",
       {assistant({call("r", "read", kReadA), call("e", "edit", kEditA)}), tool_result("r", "fn a"), tool_result("e", "ok")},
       {true, true}},
      {"a read of another file does not verify",
       {assistant({call("e", "edit", kEditA)}), tool_result("e", "ok"),
        assistant({call("r", "read", R"({"filePath":"b.rs"})")}), tool_result("r", "fn b")},
       {true, false}},
      {"a second change after verification",
       {assistant({call("e", "edit", kEditA)}), tool_result("e", "ok"),
        assistant({call("b", "bash", R"({"command":"cargo test"})")}), tool_result("b", "ok"),
        assistant({call("e2", "write", R"({"filePath":"a.rs","content":"fn a() {}"})")}), tool_result("e2", "ok")},
       {true, false}},
      {"a later failing check leaves it verified",
       {assistant({call("e", "edit", kEditA)}), tool_result("e", "ok"),
        assistant({call("b", "bash", R"({"command":"cargo test"})")}), tool_result("b", "ok"),
        assistant({call("b2", "bash", R"({"command":"cargo clippy"})")}), tool_result("b2", "error: lint")},
       {true, true}},
      {"a failed check does not verify",
       {assistant({call("e", "edit", kEditA)}), tool_result("e", "ok"),
        assistant({call("b", "bash", R"({"command":"cargo test"})")}), tool_result("b", "error[E0425]: x")},
       {true, false}},
      {"a write without a path is no change",
       {assistant({call("w", "write", R"({"content":"x"})")}), tool_result("w", "ok")},
       {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(verification_state_after_last_mutation(c.messages), c.expected) << c.name;
}

TEST(ConversationTargets, LatestChangeAndLatestUsableRead) {
  // Every later entry is a decoy for one of the lookups: r2 succeeds but lists a directory, r3
  // fails, and the last message surrounds the only change that has a path with two that have none.
  const Conversation messages = {
      assistant({call("r1", "read", kReadA)}),
      tool_result("r1", "fn a() {}"),
      assistant({call("r2", "read_file", R"({"path":"docs/"})")}),
      tool_result("r2", "<type>directory</type>\nREADME.md"),
      assistant({call("r3", "read", R"({"filePath":"b.py"})")}),
      tool_result("r3", "Error: no such file or directory"),
      assistant({call("w", "write", R"({"content":"x"})"), call("e", "edit", kEditA), call("x", "apply_patch", "{}")}),
  };
  // Going back from the end, the failed r3 and the directory listing r2 are passed over, which
  // leaves r1.
  EXPECT_EQ(last_successful_read_target(messages), "a.rs");
  // The filter admits only .py paths, and the one read of such a file failed, so there is no
  // fallback to a.rs.
  EXPECT_EQ(last_successful_read_target(messages, ".py"), std::nullopt);
  // No result follows the edit, so the target comes from the calls alone.
  EXPECT_EQ(last_mutation_target(messages), "a.rs");
  // Blanks around the path are trimmed, and "path" is accepted as well as "filePath".
  EXPECT_EQ(tool_call_path(call("p", "apply_patch", R"({"path":" src/x.rs "})")), "src/x.rs");
  // A member named "path" does not count for bash, since the tool's name decides whether a call
  // has a path at all.
  EXPECT_EQ(tool_call_path(call("p", "bash", R"({"path":"x"})")), std::nullopt);
  // Arguments that are valid JSON but not an object give no path.
  EXPECT_EQ(tool_call_path(call("p", "read", R"(["filePath"])")), std::nullopt);
}

// Earlier calls are searched only back to the message of the last change, that message included. A
// read from before an edit is therefore new again, while the same edit sent twice is still
// recognised.
TEST(RepeatedToolCall, FindsIdenticalCallsSinceTheLastChange) {
  // Only the description varies, so a match between two of these shows that it is left out of the
  // comparison for bash.
  const auto bash = [](const char* id, const char* description) {
    return call(id, "bash", std::string(R"({"command":" cargo test ","description":")") + description + "\"}");
  };
  const struct {
    const char* name;
    Conversation messages;
    std::vector<models::ChatToolCall> calls;
    // The three values are the number of successful earlier runs, whether the latest run
    // succeeded, and whether its result is the latest in the conversation. For three reads of
    // which the last failed, followed by a glob, that gives 2, false, false. An empty optional
    // means no repetition.
    std::optional<RepeatedToolCallResult> expected;
  } cases[] = {
      {"bash calls differing only in description",
       {assistant({bash("b1", "run tests")}), tool_result("b1", "ok")},
       {bash("c", "again")},
       RepeatedToolCallResult{1, true, true}},
      {"a different workdir is another command",
       {assistant({call("b1", "bash", R"({"command":"ls","workdir":"a"})")}), tool_result("b1", "ok")},
       {call("c", "bash", R"({"command":"ls"})")},
       std::nullopt},
      {"reads with different further members",
       {assistant({call("r1", "read", R"({"filePath":"a.rs","offset":1})")}), tool_result("r1", "x")},
       {call("c", "read", R"({"filePath":"a.rs","offset":2})")},
       std::nullopt},
      {"the same read after a change is new",
       {assistant({call("r1", "read", kReadA)}), tool_result("r1", "x"), assistant({call("e", "edit", kEditA)}),
        tool_result("e", "ok")},
       {call("c", "read", kReadA)},
       std::nullopt},
      {"a repeated change is compared within the change's own message",
       {assistant({call("e", "edit", kEditA)}), tool_result("e", "ok")},
       {call("c", "edit", R"({"newString":"y","oldString":"x","filePath":"a.rs"})")},
       RepeatedToolCallResult{1, true, true}},
      {"two calls are never a repetition",
       {assistant({call("r1", "read", kReadA)}), tool_result("r1", "x")},
       {call("c", "read", kReadA), call("d", "read", kReadA)},
       std::nullopt},
      {"counts successes, remembers the latest outcome and whether it is the latest result",
       {assistant({call("r1", "read", kReadA)}), tool_result("r1", "x"), assistant({call("r2", "read", kReadA)}),
        tool_result("r2", "x"), assistant({call("r3", "read", kReadA)}), tool_result("r3", "error: busy"),
        assistant({call("g", "glob", R"({"pattern":"*"})")}), tool_result("g", "a.rs")},
       {call("c", "read", kReadA)},
       RepeatedToolCallResult{2, false, false}},
      {"a call without a result is not counted",
       {assistant({call("r1", "read", kReadA)}), user("go on"), assistant({call("g", "glob", "{}")}), tool_result("g", "")},
       {call("c", "read", kReadA)},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(repeated_recent_tool_call_result(c.messages, c.calls), c.expected) << c.name;
}

// Completion depends on which tool produced the most recent successful result: a bash run
// qualifies by itself, a read does not.
TEST(CompletionJudgement, TheLatestKnownSuccessDecides) {
  const auto eligible = [](Conversation messages) { return has_completion_eligible_successful_tool_result(messages); };
  EXPECT_TRUE(eligible({assistant({call("b", "bash", R"({"command":"make"})")}), tool_result("b", "built")}));
  EXPECT_FALSE(eligible({assistant({call("r", "read", kReadA)}), tool_result("r", "fn a")}));
  // The result names a call that no message contains, so the tool behind it is unknown and it
  // cannot qualify.
  EXPECT_FALSE(eligible({tool_result("orphan", "ok")}));
  // A failed latest result is passed over for the successful one before it.
  EXPECT_TRUE(eligible({assistant({call("b", "bash", R"({"command":"make"})")}), tool_result("b", "built"),
                        assistant({call("r", "read", kReadA)}), tool_result("r", "error: denied")}));

  // The edit and the check share one turn, and a read follows. Here the trailing read is eligible,
  // unlike the lone read above, because a verified change stands before it.
  const Conversation verified = {assistant({call("e", "edit", kEditA), call("b", "bash", R"({"command":"x"})")}),
                                 tool_result("e", "ok"), tool_result("b", "ok"), assistant({call("r", "read", kReadA)}),
                                 tool_result("r", "fn a")};
  EXPECT_TRUE(eligible(verified));
  // The second argument holds the calls the model wants to make next. A further look with grep can
  // be cut short, but another bash call has to run, and without any call there is nothing to cut
  // short.
  EXPECT_TRUE(should_finish_after_successful_verification(verified, std::vector{call("c", "grep", "{}")}));
  EXPECT_FALSE(should_finish_after_successful_verification(verified, std::vector{call("c", "bash", "{}")}));
  EXPECT_FALSE(should_finish_after_successful_verification(verified, {}));
}

// Demanding more work needs three things together: a bare claim as the answer, a history with
// reading but no change, and an offered tool that could make the change.
TEST(PlaceholderFinalAnswer, ABareClaimAfterOnlyReading) {
  const auto after_read = conversation({assistant({call("r", "read", kReadA)}), tool_result("r", "fn a() {}")});
  // Case, outer blanks and closing punctuation are ignored, so " ALL DONE!?! " is a bare claim.
  // Empty text counts as one too, but "..." does not. A code fence that is never closed counts,
  // while a closed one is taken as real content.
  const struct {
    const char* content;
    bool placeholder;
  } cases[] = {
      {"Done.", true},       {" ALL DONE!?! ", true}, {"", true},         {"Completed the requested action.", true},
      {"```rust\nfn a", true}, {"Task Completed", true}, {"...", false},   {"Done, I renamed the function.", false},
      {"```\nok\n```", false},
  };
  for (const auto& c : cases) EXPECT_EQ(placeholder_final_answer_requires_more_work(c.content, after_read), c.placeholder) << c.content;

  auto after_change = conversation({assistant({call("e", "edit", kEditA)}), tool_result("e", "ok")});
  EXPECT_FALSE(placeholder_final_answer_requires_more_work("Done.", after_change));
  // With no tool result in the history there was no reading that stopped short of a change, so the
  // claim is accepted.
  EXPECT_FALSE(placeholder_final_answer_requires_more_work("Done.", conversation({user("do it")})));
  auto read_only_tools = after_read;
  // Neither read nor bash counts as a tool for changing files, so asking for more work would be
  // pointless.
  read_only_tools.tools = {testing::tool("read"), testing::tool("bash")};
  EXPECT_FALSE(placeholder_final_answer_requires_more_work("Done.", read_only_tools));
}

// Member order, spacing and the spelling 1 or 1.0 make no difference, but array order and the case
// of the tool name do. Arguments that are not JSON are compared as trimmed text, so a raw ls
// differs from the JSON string "ls". Unlike in the repetition search, a bash description counts
// here.
TEST(SameToolCall, ComparesArgumentsAsValues) {
  const struct {
    models::ChatToolCall a;
    models::ChatToolCall b;
    bool same;
  } cases[] = {
      {call("1", "read", R"({"filePath":"a","offset":1})"), call("2", "read", R"( { "offset" : 1.0, "filePath" : "a" } )"), true},
      {call("1", "read", kReadA), call("2", "Read", kReadA), false},
      {call("1", "bash", "ls -la "), call("2", "bash", " ls -la"), true},
      {call("1", "bash", "ls"), call("2", "bash", "\"ls\""), false},
      {call("1", "read", R"({"a":[1,2]})"), call("2", "read", R"({"a":[2,1]})"), false},
      {call("1", "bash", R"({"command":"ls","description":"x"})"), call("2", "bash", R"({"command":"ls"})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_tool_call(c.a, c.b), c.same) << c.a.function.arguments << " vs " << c.b.function.arguments;
    // Equal calls must have equal hashes or a hashed lookup would miss them; for 1 and 1.0 this
    // means hashing the value rather than its spelling. Different calls may collide, so nothing is
    // asked of them.
    if (c.same) {
      EXPECT_EQ(ComparableToolCall(c.a).hash(), ComparableToolCall(c.b).hash());
    }
  }
}

}  // namespace
}  // namespace zarn::tool_protocol
