#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

#include "core/crypto/digest.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_cli_generation.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/subprocess.hpp"

namespace zarn::backends {
namespace {

using execution::JobStopSignal;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using model_cache::ModelSource;
using test_support::LlamaStandIn;
using test_support::run_async;

const ModelSource kGenerationModel{ModelRuntimeKind::Gguf, LocalModel{"/models/m.gguf"}};

// One generation's inputs and the two ends the test keeps.
struct GenerationRig {
  // The request points at this member, so the rig must stay where it was built while its request
  // is in use. It is declared before request because members are initialised in declaration order
  // and the request's stop sequences are worked out from the job.
  models::NodeJob job;
  execution::JobStopSender stop_sender;
  execution::ProgressReceiver progress;
  GenerationRequest request;

  explicit GenerationRig(std::optional<std::string> cache_key = std::nullopt, std::uint64_t timeout_secs = 30)
      : GenerationRig(make_job(std::move(cache_key)), timeout_secs) {}

  // Makes both channels here and passes them on as pairs, so that the last constructor can split
  // each pair between the rig and the request.
  GenerationRig(models::NodeJob made, std::uint64_t timeout_secs)
      : GenerationRig(std::move(made), timeout_secs, execution::JobStopChannel::channel(JobStopSignal::Continue),
                      execution::progress_channel()) {}

  // Takes the channels ready made, which lets a test pass in a stop channel that already holds a
  // stop or is already closed. In each pair the sender comes first: the rig keeps the sender of
  // stops and the receiver of progress.
  GenerationRig(models::NodeJob made, std::uint64_t timeout_secs,
                std::pair<execution::JobStopSender, execution::JobStopReceiver> stop,
                std::pair<execution::ProgressSender, execution::ProgressReceiver> progress_ends)
      : job(std::move(made)),
        stop_sender(std::move(stop.first)),
        progress(std::move(progress_ends.second)),
        request{.job = &job,
                .prompt = "Say hello",
                .chat = nullptr,
                .temperature = 0.5f,
                .stop_sequences = job_stop_sequences(job),
                .progress = std::move(progress_ends.first),
                .stop = std::move(stop.second),
                .inference_timeout_secs = timeout_secs,
                .max_completion_output_bytes = 1000,
                .progress_update_min_interval = std::chrono::milliseconds(0)} {}

  // Static, so it can run before a rig exists. The 16 tokens and the seed of 7 turn up again in
  // the expected request body and tool arguments.
  static models::NodeJob make_job(std::optional<std::string> cache_key) {
    models::NodeJob job;
    job.model = "m";
    job.parameters.max_tokens = 16;
    job.parameters.seed = 7;
    job.prefix_cache_key = std::move(cache_key);
    return job;
  }

  // Takes out what is queued without waiting for more, so call it after the generation has ended.
  // The updates are gone from the channel afterwards; keep the returned list if several checks
  // need it.
  std::vector<execution::GenerationProgressUpdate> updates() {
    std::vector<execution::GenerationProgressUpdate> all;
    while (auto update = progress.updates().try_receive()) all.push_back(std::move(*update));
    return all;
  }
};

// The parallel count is the number of slots, so 1 puts any key in slot 0. The temporary pool lives
// until run_async has returned, and the shared pointer keeps the process usable after that.
std::shared_ptr<LlamaServerProcess> started_server(const LlamaStandIn& stand_in, std::uint16_t parallel = 2) {
  auto config = std::make_shared<const LlamaServerConfig>(
      LlamaServerConfig{.llama_server_path = stand_in.program(), .llama_server_parallel = parallel});
  return run_async(LlamaServerPool::empty(test_support::test_runtime().executor(), std::move(config), true)
                       .get_or_spawn(kGenerationModel, 2048));
}

// If the generation was stopped, std::get throws and the test fails there. The reference points
// into the outcome, which must outlive it.
const TextGenerationOutcome::Completed& completed(const TextGenerationOutcome& outcome) {
  return std::get<TextGenerationOutcome::Completed>(outcome.value);
}

// The final line feed is dropped first, so that rfind finds the one before the last request. With
// a single request rfind gives npos, and adding 1 wraps it to 0, which returns the whole line. At
// least one request must have been recorded, as pop_back needs a non-empty string.
std::string last_request_line(const LlamaStandIn& stand_in) {
  std::string text = stand_in.recorded("requests");
  text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

boost::asio::awaitable<TextGenerationOutcome> generate_then_stop(LlamaServerProcess& server, GenerationRig& rig) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The sender is a parameter and not a capture, because a coroutine keeps its parameters in its
  // own frame while captures stay in the lambda object. The Continue sent after 200 ms must leave
  // the stream running; the Shutdown 100 ms later must end it.
  auto stopper = [](execution::JobStopSender& sender) -> boost::asio::awaitable<void> {
    co_await async::sleep_for(std::chrono::milliseconds(200));
    sender.send(JobStopSignal::Continue);
    co_await async::sleep_for(std::chrono::milliseconds(100));
    sender.send(JobStopSignal::Shutdown);
  };
  // Waits for both sides. The stopper returns nothing, so the combined result is just the
  // generation's outcome.
  auto both = co_await (server.generate(rig.request, true) && stopper(rig.stop_sender));
  co_return std::move(both);
}

// Non-ASCII text comes raw, and a body block or a pipe read may end inside a character: the
// character stays whole in the answer, in every streamed update and in the hash chain.
void expect_whole_characters(const TextGenerationOutcome& outcome, GenerationRig& rig) {
  EXPECT_EQ(completed(outcome).output, "caf\u00e9 ok");
  const auto updates = rig.updates();
  // The later call to back() needs a non-empty list. A failed assertion returns from this helper
  // only, not from the test that called it.
  ASSERT_GE(updates.size(), 2u) << "an update while streaming and the final one";
  for (const auto& update : updates) {
    // Decoding half a character on its own would leave the replacement character U+FFFD in an
    // update. Updates without a chat delta count as empty text.
    const std::string content = update.chat_delta ? update.chat_delta->content.value_or("") : "";
    EXPECT_EQ(content.find("\uFFFD"), std::string::npos) << content;
  }
  // The last chain value equals the plain hash of the whole answer, so the bytes hashed must add
  // up to the output exactly, however the stream was cut.
  EXPECT_EQ(updates.back().output_hash_chain, crypto::sha256_hex("caf\u00e9 ok"));
}

TEST(ResidentGeneration, ACharacterSplitBetweenTwoBlocksStaysWhole) {
  LlamaStandIn stand_in("llama-server", "split-char");
  auto server = started_server(stand_in, 1);
  GenerationRig rig;
  expect_whole_characters(run_async(server->generate(rig.request, true)), rig);
}

TEST(LlamaCliGeneration, ACharacterSplitBetweenTwoReadsStaysWhole) {
  LlamaStandIn stand_in("llama-cli", "split-char");
  GenerationRig rig;
  const LlamaCliSettings settings{.llama_cli_path = stand_in.program(), .context_size = 512};
  expect_whole_characters(run_async(run_llama_cli_generation(settings, kGenerationModel, rig.request)), rig);
}

TEST(ResidentGeneration, StreamsIntoTheOutputPinsTheSlotByKeyAndReportsTheCacheHitNextTime) {
  LlamaStandIn stand_in("llama-server", "ok");
  auto server = started_server(stand_in);
  // The key is padded here and bare in the second rig. Both must trim to the same key, or the
  // second run would not be a cache hit.
  GenerationRig first(" shared prefix ");
  const auto outcome = run_async(server->generate(first.request, true));
  EXPECT_EQ(completed(outcome).output, "Hello world");
  EXPECT_EQ(completed(outcome).finish_reason, models::InferenceFinishReason::Stop);
  // The same rule as for a job's cache identity, with the two slots that started_server asks for
  // by default.
  const std::uint32_t slot = static_cast<std::uint32_t>(fnv1a_64("shared prefix") % 2);
  EXPECT_EQ(last_request_line(stand_in),
            fmt::format(R"({{"prompt":"Say hello","n_predict":16,"temperature":0.5,"seed":7,"stop":[],)"
                        R"("stream":true,"cache_prompt":true,"id_slot":{}}})",
                        slot));
  const auto first_updates = first.updates();
  ASSERT_FALSE(first_updates.empty());
  // The server is new, so no slot holds the key yet and the first run has to report a miss.
  EXPECT_EQ(first_updates.back().kv_cache_hit, false);
  EXPECT_EQ(first_updates.back().slot_id, slot);
  EXPECT_EQ(first_updates.back().prefix_cache_key, "shared prefix");

  GenerationRig second("shared prefix");
  run_async(server->generate(second.request, true));
  EXPECT_EQ(second.updates().back().kv_cache_hit, true);

  GenerationRig without_cache("shared prefix");
  run_async(server->generate(without_cache.request, false));
  // The closing brace is part of the searched text: it shows that cache_prompt is the last field,
  // so no id_slot was sent even though the job has a key.
  EXPECT_NE(last_request_line(stand_in).find(R"("cache_prompt":false})"), std::string::npos);
  EXPECT_EQ(without_cache.updates().back().slot_id, std::nullopt);
}

TEST(ResidentGeneration, SplitEventsAndTheLimitStop) {
  struct Case {
    const char* mode;
    models::InferenceFinishReason reason;
  };
  // "done-end": the body ends right after "[DONE]", with no last event: the answer is whole.
  for (const Case& c : {Case{"split", models::InferenceFinishReason::Stop},
                        Case{"limit", models::InferenceFinishReason::Length},
                        Case{"done-end", models::InferenceFinishReason::Stop}}) {
    LlamaStandIn stand_in("llama-server", c.mode);
    auto server = started_server(stand_in, 1);
    GenerationRig rig;
    const auto outcome = run_async(server->generate(rig.request, true));
    EXPECT_EQ(completed(outcome).output, "Hello world") << c.mode;
    EXPECT_EQ(completed(outcome).finish_reason, c.reason) << c.mode;
  }
}

TEST(ResidentGeneration, FailuresNeverPassForAnAnswer) {
  // A time limit of 0 counts as one second on the server path, as the message expected for the
  // stalled stream shows. The tool path further down takes 0 as it stands.
  struct Case {
    const char* mode;
    std::uint64_t timeout_secs;
    const char* error;
    bool server_killed_first = false;
  };
  // A server that dies (a cut-off stream, a refused request) fails the generation at once, not
  // as a time-out once the generous limit has passed.
  const Case cases[] = {
      {"status-500", 30,
       R"(resident llama.cpp completion failed with status 500 Internal Server Error: {"error":{"message":"boom"}})"},
      {"error-event", 30, "resident llama.cpp server reported an error: context exceeded"},
      {"no-stop", 30, "resident llama.cpp stream ended before the generation finished"},
      {"invalid-chunk", 30, "resident llama.cpp emitted invalid chunk: not json"},
      {"stall", 0, "resident llama.cpp server timed out after 1s"},
      {"cut", 60, "failed reading resident llama.cpp stream: "},
      {"limit", 60, "resident llama.cpp completion request failed: ", true},
  };
  for (const Case& c : cases) {
    LlamaStandIn stand_in("llama-server", c.mode);
    auto server = started_server(stand_in, 1);
    // Waiting after the kill makes sure the process is gone before the request is sent, so the
    // failure comes from the request itself and not from a stream that breaks off later.
    if (c.server_killed_first) {
      server->child.kill();
      run_async(server->child.wait());
    }
    // The job has a key so that the check on the slot table means something; without one there
    // would be no key to leave behind.
    GenerationRig rig(std::string("key"), c.timeout_secs);
    const std::string error = test_support::error_text([&] { run_async(server->generate(rig.request, true)); });
    EXPECT_TRUE(error.starts_with(c.error)) << c.mode << ": " << error;
    // A failed generation must not leave its key in the table, or a later job with that key would
    // report a cache hit it does not have. Calling value() also needs try_lock to succeed, so the
    // generation must have let go of the table's lock.
    EXPECT_TRUE(server->slot_cache_keys.try_lock().value()->empty()) << c.mode;
  }
}

TEST(ResidentGeneration, AStopSignalEndsTheStreamAndContinueDoesNot) {
  LlamaStandIn stand_in("llama-server", "stall");
  auto server = started_server(stand_in, 1);
  GenerationRig rig(std::string("key"));
  const auto outcome = run_async(generate_then_stop(*server, rig));
  ASSERT_TRUE(std::holds_alternative<TextGenerationOutcome::Stopped>(outcome.value));
  EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(outcome.value).signal, JobStopSignal::Shutdown);
  // A stopped generation, like a failed one, leaves no key in the slot table.
  EXPECT_TRUE(server->slot_cache_keys.try_lock().value()->empty());
}

// A stop that is in the signal before the stream is watched: the job runner hands over a stop
// that came while the job was prepared as the first value of a closed channel, and a watch that
// took a stop in while the next chunk won the same turn has read it already.
TEST(ResidentGeneration, AStopAlreadyInTheSignalEndsTheStreamAtOnce) {
  struct Case {
    const char* name;
    bool read_by_the_receiver;
  };
  for (const Case& c : {Case{"first value of a closed channel", false}, Case{"already read", true}}) {
    LlamaStandIn stand_in("llama-server", "stall");
    auto server = started_server(stand_in, 1);
    // The case that is read beforehand starts at Continue, so that the stop arrives as a change;
    // the other has the stop as its initial value.
    auto stop = execution::JobStopChannel::channel(c.read_by_the_receiver ? JobStopSignal::Continue
                                                                          : JobStopSignal::ControlPlaneCancel);
    if (c.read_by_the_receiver) {
      stop.first.send(JobStopSignal::ControlPlaneCancel);
      // Reading the change here uses it up. A generation that only waited for the next change
      // would miss the stop, so it has to look at the current value as well.
      EXPECT_EQ(run_async(stop.second.changed()), JobStopSignal::ControlPlaneCancel);
    } else {
      // Assigning a sender from an unrelated channel drops the original one. That closes the job's
      // channel while its first value can still be read.
      stop.first = execution::JobStopChannel::channel(JobStopSignal::Continue).first;
    }
    // The stream stalls past the time limit: without the stop the generation would time out.
    GenerationRig rig(GenerationRig::make_job(std::string("key")), 20, std::move(stop), execution::progress_channel());
    const auto outcome = run_async(server->generate(rig.request, true));
    ASSERT_TRUE(std::holds_alternative<TextGenerationOutcome::Stopped>(outcome.value)) << c.name;
    EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(outcome.value).signal, JobStopSignal::ControlPlaneCancel);
  }
}

// A job that waits for its slot behind another job's generation is stopped while it waits: it
// sends nothing once the slot is free.
TEST(ResidentGeneration, AStopEndsTheWaitForABusySlot) {
  LlamaStandIn stand_in("llama-server", "ok");
  auto server = started_server(stand_in, 1);
  GenerationRig rig(std::string("key"));
  // Stands for another job generating in slot 0, the only slot this server has, so the rig's job
  // has to wait for it.
  auto busy = server->slot_lock(0)->try_lock();
  const auto outcome = run_async([](LlamaServerProcess& server, GenerationRig& rig,
                                    std::optional<async::AsyncLock>& busy) -> boost::asio::awaitable<TextGenerationOutcome> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto other_job = [](std::optional<async::AsyncLock>& busy) -> boost::asio::awaitable<void> {
      co_await async::sleep_for(std::chrono::milliseconds(500));
      busy.reset();
    };
    // The stop comes at 100 ms and the slot is freed at 500 ms, so the job is still waiting when
    // it is stopped.
    auto stopper = [](execution::JobStopSender& sender) -> boost::asio::awaitable<void> {
      co_await async::sleep_for(std::chrono::milliseconds(100));
      sender.send(JobStopSignal::ControlPlaneCancel);
    };
    // This ends only when all three are done, so the slot has already been freed by the time the
    // recorded requests are read.
    auto all = co_await (other_job(busy) && stopper(rig.stop_sender) && server.generate(rig.request, true));
    co_return std::move(all);
  }(*server, rig, busy));
  ASSERT_TRUE(std::holds_alternative<TextGenerationOutcome::Stopped>(outcome.value));
  EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(outcome.value).signal, JobStopSignal::ControlPlaneCancel);
  EXPECT_EQ(stand_in.recorded("requests").find(R"("stream":true)"), std::string::npos)
      << "nothing was sent for the stopped job";
}

TEST(LlamaCliGeneration, ArgumentsInTheirOrder) {
  GenerationRig rig;
  rig.job.parameters.top_p = 0.9f;
  // Set on the request itself, because its stop sequences were worked out when the rig was built;
  // a later change to the job would not reach them. The top_p above is read through the job
  // pointer and does.
  rig.request.stop_sequences = {"</s>", " END"};
  const LlamaCliSettings settings{.llama_cli_path = "llama-cli",
                                  .context_size = 1024,
                                  .prompt_cache = "/c/x.cache",
                                  .prompt_cache_all = true,
                                  .draft_model = "/d/draft.gguf",
                                  .reasoning_off = true,
                                  .threads = 2,
                                  .gpu_layers = "all",
                                  .llama_rpc_servers = "h:1"};
  // Each stop sequence gets its own --reverse-prompt, and the leading space of " END" is kept
  // because it is part of the text to match. The prompt goes in as a file path, not as an
  // argument.
  EXPECT_EQ(llama_cli_generation_args(settings, rig.request, kGenerationModel, "/p/prompt"),
            (ArgList{"--simple-io", "--log-disable", "--no-escape", "--no-display-prompt", "--no-show-timings",
                     "--single-turn", "--ctx-size", "1024", "--prompt-cache", "/c/x.cache", "--prompt-cache-all",
                     "--n-predict", "16", "--temp", "0.5", "--top-p", "0.9", "--seed", "7", "--model-draft",
                     "/d/draft.gguf", "--reverse-prompt", "</s>", "--reverse-prompt", " END", "--file", "/p/prompt",
                     "--reasoning", "off", "--threads", "2", "--gpu-layers", "all", "--rpc", "h:1", "--model",
                     "/models/m.gguf"}));
  rig.request.temperature = 0;
  // With these bare settings six plain flags fill places 0 to 5, the context size and token limit
  // with their values 6 to 9, and --temp is at 10, so 11 holds its value. A zero temperature is
  // written as 0 and not left out.
  EXPECT_EQ(llama_cli_generation_args({.context_size = 8}, rig.request, kGenerationModel, "/p").at(11), "0");
}

TEST(LlamaCliGeneration, TheDraftRule) {
  struct Case {
    std::optional<bool> adaptive;
    std::uint32_t max_tokens;
    std::size_t prompt_bytes;
    std::uint32_t context_size;
    bool holds;
  };
  // An unset adaptive choice counts as on, and 128 answer tokens are enough where 127 are not. An
  // explicit false refuses whatever the token count. The estimate of 25 for a 100 byte prompt
  // means four bytes to a token.
  const Case cases[] = {
      {std::nullopt, 128, 100, 4096, true}, {true, 127, 100, 4096, false}, {false, 4096, 100, 4096, false},
      {true, 128, 100, 1, false},  // budget 1 and estimate 25: neither below 1
  };
  for (const Case& c : cases) {
    models::NodeJob job;
    job.adaptive_speculative_decoding = c.adaptive;
    job.parameters.max_tokens = c.max_tokens;
    EXPECT_EQ(llama_cli_draft_rule_holds(job, std::string(c.prompt_bytes, 'p'), c.context_size), c.holds)
        << c.max_tokens << " " << c.context_size;
  }
}

TEST(LlamaCliGeneration, RunsTheToolAndCleansItsOutputOrSaysWhyNot) {
  struct Case {
    const char* mode;
    std::uint64_t timeout_secs;
    const char* result;  // the output, or the start of the error
    bool completes;
  };
  // The flood row runs over the 1000 bytes that the rig sets as its output limit. A failing exit
  // status counts as an error even though the tool printed something, and that output is quoted in
  // the message.
  const Case cases[] = {
      {"answer", 30, "stand-in answer", true},
      {"exit2", 30, "llama-cli exited with status Some(2): partial output", false},
      {"empty", 30, "llama-cli returned empty output", false},
      {"slow", 0, "llama-cli timed out after 0s", false},
      {"flood", 30, "sanitized completion output exceeded the maximum allowed size of 1000 bytes", false},
  };
  for (const Case& c : cases) {
    LlamaStandIn stand_in("llama-cli", c.mode);
    GenerationRig rig(std::nullopt, c.timeout_secs);
    const LlamaCliSettings settings{.llama_cli_path = stand_in.program(), .context_size = 512};
    if (c.completes) {
      const auto outcome = run_async(run_llama_cli_generation(settings, kGenerationModel, rig.request));
      EXPECT_EQ(completed(outcome).output, c.result);
      EXPECT_EQ(stand_in.recorded("prompt"), "Say hello\n") << "the tool drops the one line feed added";
      EXPECT_FALSE(rig.updates().empty());
    } else {
      const std::string error = test_support::error_text(
          [&] { run_async(run_llama_cli_generation(settings, kGenerationModel, rig.request)); });
      EXPECT_TRUE(error.starts_with(c.result)) << c.mode << ": " << error;
    }
  }
}

// Sends `signal` once the stand-in has closed its output (it writes its process id just before).
boost::asio::awaitable<void> stop_once_output_closed(const LlamaStandIn& stand_in, execution::JobStopSender& sender,
                                                     JobStopSignal signal) {
  while (stand_in.recorded("pid").empty()) co_await async::sleep_for(std::chrono::milliseconds(20));
  // The process id is written shortly before the output is closed, so this pause lets the close
  // happen first. The stop then lands while the tool is lingering and not while its output is
  // still being read.
  co_await async::sleep_for(std::chrono::milliseconds(100));
  sender.send(signal);
}

// A tool that has printed its answer and closed its output but does not exit is still bound by
// the job's stop, its runtime deadline and the time limit: the job ends promptly and the tool is
// killed, never left to report `complete` whenever it chooses to exit.
TEST(LlamaCliGeneration, AToolThatClosesItsOutputAndLingersIsStillStoppedAndTimedOut) {
  struct Case {
    std::optional<JobStopSignal> signal;  // none: the time limit ends it
    std::uint64_t timeout_secs;
  };
  for (const Case& c : {Case{JobStopSignal::ControlPlaneCancel, 30}, Case{JobStopSignal::RuntimeDeadline, 30},
                        Case{std::nullopt, 5}}) {
    LlamaStandIn stand_in("llama-cli", "closed-output");
    GenerationRig rig(std::nullopt, c.timeout_secs);
    const LlamaCliSettings settings{.llama_cli_path = stand_in.program(), .context_size = 512};
    const auto start = std::chrono::steady_clock::now();
    if (c.signal) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto both = run_async([](const LlamaCliSettings& settings, GenerationRig& rig, const LlamaStandIn& stand_in,
                               JobStopSignal signal) -> boost::asio::awaitable<TextGenerationOutcome> {
        // Calling a coroutine only creates it; neither side runs until the co_await below starts
        // them together. An awaitable can be moved but not copied, hence the moves.
        auto run = run_llama_cli_generation(settings, kGenerationModel, rig.request);
        auto stopper = stop_once_output_closed(stand_in, rig.stop_sender, signal);
        auto outcome = co_await (std::move(run) && std::move(stopper));
        co_return outcome;
      }(settings, rig, stand_in, *c.signal));
      ASSERT_TRUE(std::holds_alternative<TextGenerationOutcome::Stopped>(both.value));
      EXPECT_EQ(std::get<TextGenerationOutcome::Stopped>(both.value).signal, *c.signal);
    } else {
      EXPECT_EQ(test_support::error_text(
                    [&] { run_async(run_llama_cli_generation(settings, kGenerationModel, rig.request)); }),
                "llama-cli timed out after 5s");
    }
    // Ten seconds lies above the 5 second limit of the last case and below the 30 seconds of the
    // signal cases, so a stop that was ignored until the time limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(test_support::stops_running((stand_in.dir() / "pid").string())) << "the tool is gone";
  }
}

}  // namespace
}  // namespace zarn::backends
