#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "src/config/option_parser.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/held_lane.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using backends::TextGenerationOutcome;
using execution::JobStopSignal;
using test_support::LlamaStandIn;
using test_support::run_async;

// A runtime that starts `server_path` as its resident server (when `resident`) and runs
// `cli_path` as llama-cli, for the one model "m", keeping llama-cli's prompt caches in
// `prompt_cache_dir` when given.
LlamaCliRuntime routing_runtime(const std::string& server_path, const std::string& cli_path, bool resident = true,
                                std::optional<std::string> prompt_cache_dir = std::nullopt) {
  // Parsing only a program name against a fixed empty environment keeps variables set on the test
  // machine out of the settings; the fields a test depends on are then set by hand.
  config::Cli cli = config::parse_cli({"zarn-agent"}, config::Environment::fixed({}));
  cli.llama_server_path = server_path;
  cli.llama_cli_path = cli_path;
  cli.llama_resident_server = resident;
  cli.llama_prompt_cache_dir = std::move(prompt_cache_dir);
  cli.llama_server_parallel = 1;
  cli.inference_timeout_secs = 60;
  const ModelSourceTable sources{
      {"m", {model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{"/models/m.gguf"}}}};
  return {cli, test_support::test_runtime().executor(), {.model_sources = sources}, config::Environment::fixed({})};
}

// The model name must be the "m" that routing_runtime puts in its source table.
models::NodeJob routed_job() {
  models::NodeJob job;
  job.model = "m";
  job.parameters.max_tokens = 16;
  job.prefix_cache_key = "key";
  return job;
}

// One generation of "Say hello"; with `stop_while_streaming`, stopped with Shutdown once its
// first progress update came (its server started, its answer streaming).
boost::asio::awaitable<TextGenerationOutcome> routed_generation(const LlamaCliRuntime& runtime,
                                                                bool stop_while_streaming) {
  using namespace boost::asio::experimental::awaitable_operators;
  const models::NodeJob job = routed_job();
  auto [stop_sender, stop] = execution::JobStopChannel::channel(JobStopSignal::Continue);
  auto [progress, updates] = execution::progress_channel();
  // An asio awaitable does not start until it is awaited, so this line only prepares the
  // generation. The job is a local of this coroutine and therefore outlives it on both paths
  // below.
  auto generation = runtime.run_text_generation(job, "Say hello", nullptr, std::move(progress), std::move(stop));
  if (!stop_while_streaming) co_return co_await std::move(generation);
  auto stopper = [](execution::JobStopSender& sender,
                    execution::ProgressReceiver& updates) -> boost::asio::awaitable<void> {
    // The content of the update is dropped; its arrival alone shows that the generation is under
    // way, so the stop cannot come before the start.
    co_await updates.updates().receive();
    sender.send(JobStopSignal::Shutdown);
  };
  // The && operator runs both coroutines together and finishes when both have; the stopper returns
  // void, so the combined result is just the generation's outcome. If one throws, the other is
  // cancelled.
  auto both = co_await (std::move(generation) && stopper(stop_sender, updates));
  co_return std::move(both);
}

// An outcome other than Completed reads as "(stopped)", so a test can compare plain strings.
std::string output_of(const TextGenerationOutcome& outcome) {
  const auto* done = std::get_if<TextGenerationOutcome::Completed>(&outcome.value);
  return done ? done->output : "(stopped)";
}

// Call this only when no generation is using the pool: it tries the lock once and takes the result
// without waiting for it.
std::size_t pooled_servers(const LlamaCliRuntime& runtime) {
  return runtime.llama_servers().servers->try_lock().value()->by_key.size();
}

TEST(GenerationRouting, TheResidentServerAnswersWhenItCanAndLlamaCliOtherwiseWithAWarning) {
  const std::string fallback_warning =
      "warning resident llama.cpp server unavailable; falling back to llama-cli model=m error=\"";
  const struct {
    const char* name;
    const char* server_mode;  // null: no such program
    bool resident;
    std::string output;
    std::string log_start;  // "": nothing logged
    std::string log_error;  // the start of the logged error
  } cases[] = {
      {"ready server", "ok", true, "Hello world", "", ""},
      {"resident servers off", "ok", false, "stand-in answer", "", ""},
      {"server exits before it is ready", "exit-early", true, "stand-in answer", fallback_warning,
       "resident llama.cpp server did not become ready: server exited with exit status: 1; loading model"},
      {"no server program", nullptr, true, "stand-in answer", fallback_warning,
       "failed to start resident llama.cpp server via /nonexistent/llama-server\\n\\nCaused by:\\n    No such file or directory"},
  };
  for (const auto& c : cases) {
    LlamaStandIn server("llama-server", c.server_mode ? c.server_mode : "ok");
    LlamaStandIn cli("llama-cli", "answer");
    const LlamaCliRuntime runtime =
        routing_runtime(c.server_mode ? server.program() : "/nonexistent/llama-server", cli.program(), c.resident);
    test_support::LogCapture log;
    EXPECT_EQ(output_of(run_async(routed_generation(runtime, false))), c.output) << c.name;
    const bool fell_back = c.output == "stand-in answer";
    EXPECT_EQ(cli.argv().empty(), !fell_back) << c.name << ": llama-cli runs only when no server answers";
    EXPECT_EQ(cli.recorded("prompt"), fell_back ? "Say hello\n" : "") << c.name;
    // A server that answered stays pooled for later requests; one that failed to start or exited
    // early must leave no entry behind.
    EXPECT_EQ(pooled_servers(runtime), fell_back ? 0u : 1u) << c.name;
    const std::string text = log.text();
    if (c.log_start.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      // Only the start of the line is compared, so text after the listed error is left open. The
      // error's own line breaks are expected as a literal backslash and n, which is why the
      // newline count below must be exactly one.
      EXPECT_TRUE(text.starts_with(c.log_start + c.log_error)) << c.name << ": " << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    }
  }
}

// Here the server does start, so the failure belongs to the generation: its error reaches the
// caller instead of turning into a llama-cli run.
TEST(GenerationRouting, AFailedOrStoppedResidentGenerationDropsItsServerAndIsNotRetried) {
  const struct {
    const char* mode;
    bool stop_while_streaming;
    std::string result;
  } cases[] = {
      {"status-500", false,
       R"(resident llama.cpp completion failed with status 500 Internal Server Error: {"error":{"message":"boom"}})"},
      {"error-event", false, "resident llama.cpp server reported an error: context exceeded"},
      {"stall", true, "(stopped)"},
  };
  for (const auto& c : cases) {
    LlamaStandIn server("llama-server", c.mode);
    LlamaStandIn cli("llama-cli", "answer");
    const LlamaCliRuntime runtime = routing_runtime(server.program(), cli.program());
    std::string result;
    const std::string error =
        test_support::error_text([&] { result = output_of(run_async(routed_generation(runtime, c.stop_while_streaming))); });
    // The result is assigned only when nothing was thrown, so "no error" selects it: "stall"
    // compares "(stopped)", the other two modes compare the error text.
    EXPECT_EQ(error == "no error" ? result : error, c.result) << c.mode;
    EXPECT_TRUE(cli.argv().empty()) << c.mode << ": no llama-cli run after a resident attempt";
    EXPECT_EQ(pooled_servers(runtime), 0u) << c.mode;

    // The next request starts a new server, which now answers.
    test_support::write_file(server.dir() / "mode", "ok");
    EXPECT_EQ(output_of(run_async(routed_generation(runtime, false))), "Hello world") << c.mode;
    // One start belongs to the failed request and one to this request. A reused server would leave
    // a single line, and a hidden retry would add a third.
    EXPECT_EQ(server.recorded("starts"), "started\nstarted\n") << c.mode;
    EXPECT_EQ(pooled_servers(runtime), 1u) << c.mode;
  }
}

// llama-cli's prompt cache folder is made, and the model's folder searched for a draft model, before
// llama-cli runs. Either folder may stop answering (an earlier call there then holds the model's
// lane): the job's stop still ends the generation at once, and llama-cli never runs.
TEST(GenerationRouting, TheJobsStopEndsTheWaitForLlamaClisFiles) {
  const test_support::TempDir dir;
  const std::string cache_dir = (dir.path() / "prompt caches").string();
  // The unblocked pass goes first and shows that the folder is made and llama-cli runs; the second
  // pass repeats the setup with the lane held and the stop set.
  for (const bool stopped : {false, true}) {
    LlamaStandIn cli("llama-cli", "answer");
    const LlamaCliRuntime runtime = routing_runtime("/nonexistent/llama-server", cli.program(), false, cache_dir);
    // This must equal the lane name the runtime builds for the model, or holding it would block
    // nothing.
    const std::string lane = "llama-cli files " + runtime.model_sources().at("m").descriptor();
    std::optional<test_support::HeldLane> hung;
    if (stopped) hung.emplace(lane);
    auto [stop_sender, stop] = execution::JobStopChannel::channel(JobStopSignal::Continue);
    if (stopped) stop_sender.send(JobStopSignal::ControlPlaneCancel);
    auto [progress, updates] = execution::progress_channel();
    // The temporary job lives to the end of this full expression, and run_async finishes the
    // generation within it.
    const TextGenerationOutcome outcome =
        run_async(runtime.run_text_generation(routed_job(), "Say hello", nullptr, std::move(progress), std::move(stop)));
    if (!stopped) {
      EXPECT_EQ(output_of(outcome), "stand-in answer");
      EXPECT_TRUE(std::filesystem::is_directory(cache_dir)) << "the prompt cache folder is made";
      continue;
    }
    const auto* ended = std::get_if<TextGenerationOutcome::Stopped>(&outcome.value);
    ASSERT_NE(ended, nullptr) << output_of(outcome);
    EXPECT_EQ(ended->signal, JobStopSignal::ControlPlaneCancel);
    // The lane is still held at this point, so the generation returned because of the stop and not
    // because the folder answered.
    EXPECT_FALSE(hung->ended()) << "the generation waited for the folder";
    EXPECT_TRUE(cli.argv().empty());
  }
}

}  // namespace
}  // namespace zarn::runtime
