// Chat prompt rendering through the runtime's render cache: a 100-message conversation with 20
// tools rendered cold (empty cache), warm (the same request again) and grown (the cache holds
// the conversation without its last message), beside the uncached rendering; and the cost of
// the keys of a 200 KiB request.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/wire/codec.hpp"
#include "src/prompt/chat_prompt.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/runtime/render_keys.hpp"
#include "src/runtime/token_counting.hpp"

namespace {

namespace asio = boost::asio;
using zarn::models::ChatExecutionRequest;
using zarn::models::ChatMessage;
using zarn::models::ChatRole;

// Schemas of different tools differ only in the tool number inside the descriptions. Each has four
// properties, strings at even positions and integers at odd ones: for tool 3, arg_0 and arg_2 are
// strings, arg_1 and arg_3 integers.
nlohmann::json tool_schema(int tool) {
  nlohmann::json properties = nlohmann::json::object();
  for (int p = 0; p < 4; ++p) {
    properties[fmt::format("arg_{}", p)] = {
        {"type", p % 2 == 0 ? "string" : "integer"},
        {"description", fmt::format("  Argument {} of tool {}: what it names, in a sentence or two of prose.  ", p, tool)},
        {"minLength", 1},
        {"examples", {"one", "two"}},
    };
  }
  return {{"type", "object"}, {"properties", properties}, {"required", {"arg_0"}}, {"additionalProperties", false}};
}

// A coding-agent conversation: a system prompt, then user turns, assistant tool calls and tool
// results of about a kilobyte each.
ChatExecutionRequest conversation(std::size_t messages, std::size_t content_bytes) {
  ChatExecutionRequest request;
  static const char* kNames[] = {"bash", "read", "write", "edit", "glob", "grep"};
  for (int t = 0; t < 20; ++t) {
    // The first six tools take the names in kNames, the other fourteen run from tool_6 to tool_19.
    request.tools.push_back({.function = {.name = t < 6 ? kNames[t] : fmt::format("tool_{}", t),
                                          .description = fmt::format("Tool number {} of the workspace.", t),
                                          .parameters = tool_schema(t)}});
  }
  const std::string filler(content_bytes, 'x');
  // The system prompt is message 0, which is why the loop starts at 1; a count of 0 or 1 yields
  // this message alone.
  request.messages.push_back({.role = ChatRole::System, .content = "You are a careful coding agent.\n\n" + filler});
  for (std::size_t i = 1; i < messages; ++i) {
    const std::string id = fmt::format("call_{}", i);
    // The index alone picks the role, so a shorter conversation is an exact prefix of a longer one
    // with the same content_bytes. Remainder 1 is a user turn, 2 an assistant call and 0 a tool
    // result. The assistant turn carries no filler, so the text grows by two fillers for every
    // three messages.
    switch (i % 3) {
      case 1:
        request.messages.push_back({.role = ChatRole::User, .content = fmt::format("Step {}: {}", i, filler)});
        break;
      case 2:
        request.messages.push_back(
            {.role = ChatRole::Assistant,
             .content = "",
             .tool_calls = std::vector<zarn::models::ChatToolCall>{
                 {.id = id, .function = {.name = "read", .arguments = fmt::format(R"({{"path":"src/{}.rs"}})", i)}}}});
        break;
      default:
        request.messages.push_back(
            {.role = ChatRole::Tool, .content = fmt::format("fn step_{}() {{ {} }}", i, filler), .tool_call_id = id});
    }
  }
  return request;
}

// One runtime driven on the calling thread, so that a render costs no thread hop.
class BenchRuntime {
 public:
  BenchRuntime() : runtime_(std::make_unique<zarn::runtime::LlamaCliRuntime>(cli(), io_.get_executor(),
                                                                             zarn::runtime::RuntimeInputs{})) {}

  // Blocks until the coroutine has finished: co_spawn only queues it, and run() then executes it
  // here and returns once no work is left. A failed render is rethrown from the completion handler
  // and so leaves through run() to the caller.
  std::string render(const ChatExecutionRequest& request) {
    std::string prompt;
    asio::co_spawn(io_, runtime_->render_chat_prompt_cached(request), [&](std::exception_ptr failure, std::string text) {
      if (failure) std::rethrow_exception(failure);
      prompt = std::move(text);
    });
    io_.run();
    // Running out of work leaves the context stopped; without the restart the next render's run()
    // would return at once and the prompt would come back empty.
    io_.restart();
    return prompt;
  }

 private:
  static zarn::config::Cli cli() {
    zarn::config::Cli cli;
    cli.token_count_cache_entries = 4096;
    return cli;
  }

  // Declared before runtime_, which is built with this context's executor: members are constructed
  // in this order and destroyed in reverse, so the context outlives the runtime.
  asio::io_context io_;
  std::unique_ptr<zarn::runtime::LlamaCliRuntime> runtime_;
};

// One system prompt and 33 turns of each other role; the last message, index 99, is a tool result
// because 99 % 3 is 0.
const ChatExecutionRequest& full_chat() {
  static const ChatExecutionRequest request = conversation(100, 1000);
  return request;
}

// A copy of full_chat() cut by its final tool result, so it ends on the assistant's call and
// everything before the cut is identical.
const ChatExecutionRequest& chat_before_last_message() {
  static const ChatExecutionRequest request = [] {
    ChatExecutionRequest shorter = full_chat();
    shorter.messages.pop_back();
    return shorter;
  }();
  return request;
}

// Calls the renderer directly, without coroutine or event loop, so the gap to the cached figures
// includes that machinery too.
void BM_RenderUncached(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zarn::prompt::render_chat_prompt(full_chat()));
}
BENCHMARK(BM_RenderUncached)->Unit(benchmark::kMicrosecond);

void BM_RenderCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<BenchRuntime>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(bench->render(full_chat()));
    state.PauseTiming();
    // Destroyed here by hand, since leaving it to the end of the scope would put the runtime's
    // teardown on the clock.
    bench.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RenderCold)->Unit(benchmark::kMicrosecond);

void BM_RenderWarmRepeated(benchmark::State& state) {
  BenchRuntime bench;
  // Fills the cache before the timing starts, so that even the first iteration is a repeat.
  bench.render(full_chat());
  for (auto _ : state) benchmark::DoNotOptimize(bench.render(full_chat()));
}
BENCHMARK(BM_RenderWarmRepeated)->Unit(benchmark::kMicrosecond);

void BM_RenderWarmGrownByOneMessage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration needs a new runtime: after one render of the full chat the cache would hold
    // it, and the next pass would measure a plain repeat.
    auto bench = std::make_unique<BenchRuntime>();
    bench->render(chat_before_last_message());
    state.ResumeTiming();
    benchmark::DoNotOptimize(bench->render(full_chat()));
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RenderWarmGrownByOneMessage)->Unit(benchmark::kMicrosecond);

const ChatExecutionRequest& request_of_200_kib() {
  static const ChatExecutionRequest request = [] {
    // Adds one message at a time until the JSON, tools included, reaches 204800 bytes, so the
    // result is at or slightly above 200 KiB. The conversation is rebuilt at each step, but the
    // static keeps this to one search per process.
    std::size_t messages = 2;
    while (zarn::wire::to_json(conversation(messages, 1000)).size() < 200 * 1024) ++messages;
    return conversation(messages, 1000);
  }();
  return request;
}

void BM_WholePromptKeyOf200KiBRequest(benchmark::State& state) {
  // Bound before the loop to keep the size search out of the measurement.
  const ChatExecutionRequest& request = request_of_200_kib();
  for (auto _ : state) benchmark::DoNotOptimize(zarn::runtime::whole_prompt_render_key(request));
  // Uses the real JSON size, as the request may exceed 200 KiB by part of a message.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zarn::wire::to_json(request).size()));
}
BENCHMARK(BM_WholePromptKeyOf200KiBRequest)->Unit(benchmark::kMicrosecond);

void BM_TokenCountKeyOf200KiBText(benchmark::State& state) {
  const std::string text(200 * 1024, 'p');
  const zarn::model_cache::ModelSource source{zarn::model_cache::ModelRuntimeKind::Gguf,
                                              zarn::model_cache::LocalModel{"/models/coder.gguf"}};
  for (auto _ : state) benchmark::DoNotOptimize(zarn::runtime::token_count_cache_key(source, text));
  // Counts the text only; the model source also goes into the key but not into the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenCountKeyOf200KiBText)->Unit(benchmark::kMicrosecond);

}  // namespace
