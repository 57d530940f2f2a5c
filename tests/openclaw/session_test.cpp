/*
 * Drives run_openclaw_session from a user message to its outcome with a scripted model and a fake
 * podman host. ScriptedSteps stands in for the model: each turn is rendered, generated, counted
 * and parsed, and tool calls in it run through the supervisor that SessionRig builds on the fake
 * host. The tests then compare the outcome with the conversations and prompts the script recorded.
 * They cover direct answers, tool rounds, token limits, failures and stops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "src/async/time.hpp"
#include "src/openclaw/chat_defaults.hpp"
#include "src/openclaw/session.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::openclaw {
namespace {

using models::ChatRole;
using models::InferenceFinishReason;
using test_support::FakeOpenClawHost;
using test_support::run_async;

const Uuid kSessionRuntime = *Uuid::parse("7a7a7a7a-0000-4000-8000-00000000abcd");

// What the scripted model says in one turn and how it reads.
struct ScriptedTurn {
  std::string raw;
  OpenClawParsedTurn parsed;
  // Any non-zero default would do, but the tests rely on this one: one turn reports 5 output
  // tokens, two turns report 10.
  std::uint32_t tokens = 5;
  InferenceFinishReason reason = InferenceFinishReason::Stop;
};

// The parser's own failure, which must reach the caller as it is.
struct ScriptedParseFailure : std::exception {
  const char* what() const noexcept override { return "model output did not follow the tool protocol"; }
};

// Plays a fixed script of turns and records every conversation it was asked to render.
class ScriptedSteps final : public OpenClawTurnSteps {
 public:
  explicit ScriptedSteps(std::vector<ScriptedTurn> turns) : turns_(std::move(turns)) {}

  boost::asio::awaitable<std::string> render_prompt(const models::ChatExecutionRequest& conversation) override {
    // Stores a copy, so messages added to the conversation later do not change what an earlier
    // turn is seen to have rendered.
    rendered.push_back(conversation);
    // Numbering the prompts by render lets a test see that each generation received the prompt
    // rendered just before it.
    co_return "prompt " + std::to_string(rendered.size());
  }
  boost::asio::awaitable<OpenClawGeneration> generate(const models::ChatExecutionRequest&,
                                                      const std::string& prompt) override {
    // Recorded before the script is checked, so an empty list proves that generation was never
    // reached, not merely that it failed.
    prompts.push_back(prompt);
    // Being inside a coroutine, this reaches the session when it awaits the result. It also guards
    // the index that the token count and parse use after it without a check of their own.
    if (next_ >= turns_.size()) throw Error("the script has no further turn");
    co_return OpenClawGeneration{.raw_output = turns_[next_].raw, .finish_reason = turns_[next_].reason};
  }
  boost::asio::awaitable<std::uint32_t> count_completion_tokens(const std::string&) override {
    // Reads the current turn without moving on, so it has to be called after generate and before
    // parse; after the last parse the index would be past the end.
    co_return turns_[next_].tokens;
  }
  OpenClawParsedTurn parse(const std::string& raw, const models::ChatExecutionRequest&) override {
    if (raw == "unreadable") throw ScriptedParseFailure();
    // Only parsing advances the script, which keeps generate, the token count and parse on the
    // same turn. An unreadable output throws above and leaves the position where it was.
    return turns_[next_++].parsed;
  }

  std::vector<models::ChatExecutionRequest> rendered;
  std::vector<std::string> prompts;

 private:
  std::vector<ScriptedTurn> turns_;
  std::size_t next_ = 0;
};

// Braced initializers are evaluated from left to right, so raw has copied the text before content
// moves it away.
ScriptedTurn answer(std::string text) { return {.raw = "raw " + text, .parsed = {.content = std::move(text)}}; }

ScriptedTurn shell_call(std::string id, std::string command) {
  // Tool arguments travel as JSON text, not as an object, so they are dumped below; the tests
  // compare that exact text.
  const nlohmann::json arguments = {{"command", std::move(command)}};
  return {.raw = "calls " + id,
          .parsed = {.tool_calls = {{.id = std::move(id),
                                     .function = {.name = "shell_command", .arguments = arguments.dump()}}}}};
}

// Gives each test its own fake host and supervisor. The host must stay declared first: the
// supervisor's initializer reads it, and members are destroyed in reverse order, so it also
// outlives the rig's own hold on the supervisor.
struct SessionRig {
  FakeOpenClawHost host;
  std::shared_ptr<OpenClawRuntimeSupervisor> supervisor =
      OpenClawRuntimeSupervisor::from_config(host.cli(), test_support::test_runtime().executor(), host.tools());

  // A max_tokens of 0 means no limit. The 42 input tokens are an arbitrary figure that has to come
  // back as tokens_in.
  static OpenClawSessionJob job(std::string user_text, std::uint32_t max_tokens = 0) {
    OpenClawSessionJob job{.max_tokens = max_tokens, .input_tokens = 42};
    job.request.runtime_id = kSessionRuntime;
    job.request.chat.messages.push_back({.role = ChatRole::User, .content = std::move(user_text)});
    return job;
  }
  OpenClawSessionOutcome run(const OpenClawSessionJob& job, ScriptedSteps& steps) const {
    // Answering false at once does not end the session; only true asks for a stop.
    OpenClawStopWait stop = []() -> boost::asio::awaitable<bool> { co_return false; };
    return run_async(run_openclaw_session(supervisor.get(), job, steps, std::move(stop)));
  }
  OpenClawSessionCompleted completed(const OpenClawSessionJob& job, ScriptedSteps& steps) const {
    // Throws std::bad_variant_access if the session was stopped, so an unexpected stop fails the
    // test here.
    return std::get<OpenClawSessionCompleted>(run(job, steps));
  }
};

TEST(OpenClawSession, DirectAnswerTakesOneTurnAndTheRawOutputWhenThereIsNoContent) {
  struct Case {
    ScriptedTurn turn;
    std::string output;
  };
  // Parsed content wins over the raw output; the raw text is used only in the second case, where
  // the parser found no content.
  const std::vector<Case> cases = {
      {answer("all done"), "all done"},
      {{.raw = "just text", .parsed = {}}, "just text"},
      {{.raw = "empty list", .parsed = {.content = "with content", .tool_calls = {}}}, "with content"},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    ScriptedSteps steps({c.turn});
    const OpenClawSessionJob job = SessionRig::job("hello");
    const OpenClawSessionCompleted done = rig.completed(job, steps);
    EXPECT_EQ(done.output, c.output);
    EXPECT_EQ(done.result.content, c.output);
    EXPECT_EQ(done.tokens_in, 42u);
    EXPECT_EQ(done.tokens_out, 5u);
    EXPECT_EQ(done.finish_reason, InferenceFinishReason::Stop);
    EXPECT_TRUE(done.result.tool_outputs.empty());
    EXPECT_EQ(done.result.runtime_id, kSessionRuntime);
    EXPECT_EQ(done.result.status, models::OpenClawRuntimeStatus::Ready);
    EXPECT_EQ(done.result.workspace_path, "/workspace");
    ASSERT_EQ(steps.rendered.size(), 1u);
    // The model sees the chat as openclaw_chat_request prepares it, not the messages exactly as
    // the user sent them.
    EXPECT_EQ(steps.rendered[0], openclaw_chat_request(job.request.chat));
  }
}

TEST(OpenClawSession, ToolResultsGoBackToTheModelWithAutomaticToolChoice) {
  SessionRig rig;
  ScriptedSteps steps({shell_call("call-7", "echo hello; echo note >&2"), answer("it said hello")});
  const OpenClawSessionCompleted done = rig.completed(SessionRig::job("Are you running in a real container?"), steps);

  EXPECT_EQ(done.output, "it said hello");
  EXPECT_EQ(done.tokens_out, 10u);
  // echo ends its line on standard error with a line feed, yet the expected text stops at "note":
  // that final line feed is not kept.
  const std::string tool_output = "status: success\nstdout:\nhello\n\nstderr:\nnote";
  ASSERT_EQ(done.result.tool_outputs.size(), 1u);
  EXPECT_EQ(done.result.tool_outputs[0], (models::OpenClawToolExecutionResult{
                                             .id = "call-7",
                                             .name = "shell_command",
                                             .arguments = R"({"command":"echo hello; echo note >&2"})",
                                             .status = "complete",
                                             .output = tool_output}));

  ASSERT_EQ(steps.rendered.size(), 2u);
  EXPECT_EQ(steps.prompts, (std::vector<std::string>{"prompt 1", "prompt 2"}));
  // The first request names runtime_info, and the second goes back to Auto so that the model is
  // free to answer. The scripted shell_command still runs in the first turn: the choice steers the
  // model and does not filter its calls.
  const models::ChatToolChoice runtime_info{models::ChatNamedToolChoice{.function = {.name = "runtime_info"}}};
  EXPECT_EQ(steps.rendered[0].tool_choice, runtime_info);
  EXPECT_EQ(steps.rendered[1].tool_choice, models::ChatToolChoice{models::ChatToolChoiceMode::Auto});
  const auto& second = steps.rendered[1].messages;
  // One round with one call adds two messages: the assistant's call, then the tool's result.
  ASSERT_EQ(second.size(), steps.rendered[0].messages.size() + 2);
  const models::ChatMessage& assistant = second[second.size() - 2];
  EXPECT_EQ(assistant.role, ChatRole::Assistant);
  // The parsed turn had no content, and its raw text "calls call-7" is not put in its place.
  EXPECT_EQ(assistant.content, "");
  ASSERT_TRUE(assistant.tool_calls);
  EXPECT_EQ(assistant.tool_calls->at(0).id, "call-7");
  // The tool_call_id repeats the id of the assistant's call, which is how the model matches a
  // result to its call.
  EXPECT_EQ(second.back(), (models::ChatMessage{.role = ChatRole::Tool, .content = tool_output, .tool_call_id = "call-7"}));
}

TEST(OpenClawSession, FourthTurnOfToolsEndsAtTheRoundLimit) {
  SessionRig rig;
  ScriptedSteps steps({shell_call("a", "echo 1"), shell_call("b", "echo 2"), shell_call("c", "exit 3"),
                       shell_call("d", "echo 4 > four.txt"), answer("never reached")});
  const OpenClawSessionCompleted done = rig.completed(SessionRig::job("work"), steps);
  EXPECT_EQ(done.output, kOpenClawToolRoundLimitText);
  EXPECT_EQ(done.finish_reason, InferenceFinishReason::Length);
  EXPECT_EQ(steps.prompts.size(), 4u);
  ASSERT_EQ(done.result.tool_outputs.size(), 4u);
  // The command that exits with 3 is reported as an error but does not end the session; the model
  // still gets its fourth turn.
  EXPECT_EQ(done.result.tool_outputs[2].status, "error");
  EXPECT_EQ(done.result.tool_outputs[3].status, "complete");
  // The file shows that the tools of the fourth turn do run. The limit only withholds a fifth
  // generation, so the scripted answer stays unused.
  EXPECT_TRUE(std::filesystem::exists(rig.host.runtime_root() / "workspaces" / kSessionRuntime.to_string() / "four.txt"));
}

TEST(OpenClawSession, FinalTurnThatUsedAllItsTokensIsCutShort) {
  struct Case {
    std::uint32_t max_tokens;
    std::uint32_t tokens;
    InferenceFinishReason expected;
  };
  // The script reports Stop each time, so Length can only come from the comparison: 10 of 10
  // tokens counts as cut short, 10 of 11 does not, and with no limit even 4000 does not.
  const std::vector<Case> cases = {
      {0, 4000, InferenceFinishReason::Stop},
      {10, 10, InferenceFinishReason::Length},
      {11, 10, InferenceFinishReason::Stop},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    ScriptedTurn turn = answer("x");
    turn.tokens = c.tokens;
    ScriptedSteps steps({turn});
    EXPECT_EQ(rig.completed(SessionRig::job("hi", c.max_tokens), steps).finish_reason, c.expected) << c.max_tokens;
  }
}

TEST(OpenClawSession, OutputTokensOfAllTurnsSaturate) {
  SessionRig rig;
  ScriptedTurn call = shell_call("a", "true");
  ScriptedTurn last = answer("done");
  // Two turns of 4294967294 tokens would wrap to 4294967292 in 32 bits; the total must stay at
  // 4294967295 instead.
  call.tokens = last.tokens = std::numeric_limits<std::uint32_t>::max() - 1;
  ScriptedSteps steps({call, last});
  EXPECT_EQ(rig.completed(SessionRig::job("hi"), steps).tokens_out, std::numeric_limits<std::uint32_t>::max());
}

TEST(OpenClawSession, FailuresEndTheSessionWithTheirOwnText) {
  struct Case {
    std::string name;
    std::vector<ScriptedTurn> turns;
    std::string error;
  };
  models::ChatToolCall unknown{.id = "u", .function = {.name = "delete_file", .arguments = "{}"}};
  // The first case fails when the tool is looked up, the second in the very first generation,
  // since its script is empty.
  const std::vector<Case> cases = {
      {"unsupported tool", {{.raw = "x", .parsed = {.tool_calls = {unknown}}}}, "unsupported OpenClaw tool 'delete_file'"},
      {"generation", {}, "the script has no further turn"},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    ScriptedSteps steps(c.turns);
    EXPECT_EQ(test_support::error_text([&] { rig.run(SessionRig::job("hi"), steps); }), c.error) << c.name;
  }
  {
    SessionRig rig;
    ScriptedSteps steps({{.raw = "unreadable"}});
    // Checks the type and not just the text: the failure derives from std::exception directly, so
    // wrapping it in another error would show up here.
    EXPECT_THROW(rig.run(SessionRig::job("hi"), steps), ScriptedParseFailure);
  }
  ScriptedSteps steps({answer("x")});
  const OpenClawSessionJob job = SessionRig::job("hi");
  EXPECT_EQ(test_support::error_text([&] {
              run_async(run_openclaw_session(nullptr, job, steps, [] () -> boost::asio::awaitable<bool> { co_return false; }));
            }),
            "OpenClaw runtime host is not enabled on this node");
  // Without a supervisor the session is refused before any generation, although the script had an
  // answer ready.
  EXPECT_TRUE(steps.prompts.empty());
}

TEST(OpenClawSession, StopDuringAToolCommandStopsTheSession) {
  SessionRig rig;
  ScriptedSteps steps({shell_call("a", "sleep 30"), answer("never")});
  // The stop is asked for once the model has spoken, so it finds the tool command running.
  OpenClawStopWait stop = [&steps]() -> boost::asio::awaitable<bool> { co_return !steps.prompts.empty(); };
  const OpenClawSessionOutcome outcome =
      run_async(run_openclaw_session(rig.supervisor.get(), SessionRig::job("hi"), steps, std::move(stop)));
  EXPECT_TRUE(std::holds_alternative<OpenClawStopped>(outcome));
  // A single prompt shows that the stopped command's result did not start another turn.
  EXPECT_EQ(steps.prompts.size(), 1u);
}

// A podman that hangs while the runtime is brought up holds the session only until the stop.
TEST(OpenClawSession, StopWhileTheRuntimeComesUpStopsTheSessionBeforeTheModel) {
  SessionRig rig;
  // Has to be set before the session starts, because podman run is called while the runtime is
  // being brought up.
  rig.host.hang("run");
  ScriptedSteps steps({answer("never")});
  OpenClawStopWait stop = [&rig]() -> boost::asio::awaitable<bool> {
    while (!rig.host.hung("run")) co_await async::sleep_for(std::chrono::milliseconds(5));
    // Reached only once podman run is known to hang, so the stop cannot arrive too early and miss
    // the case under test.
    co_return true;
  };
  const OpenClawSessionOutcome outcome =
      run_async(run_openclaw_session(rig.supervisor.get(), SessionRig::job("hi"), steps, std::move(stop)));
  EXPECT_TRUE(std::holds_alternative<OpenClawStopped>(outcome));
  EXPECT_TRUE(steps.prompts.empty());
}

}  // namespace
}  // namespace zarn::openclaw
