#include "src/runtime/prefill_warmup.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "src/backends/fnv1a.hpp"
#include "src/config/option_parser.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::runtime {
namespace {

using execution::PreparedJob;
using test_support::LlamaStandIn;
using test_support::run_async;

const ModelSourceTable kPrefillModels{
    {"m", {model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{"/models/m.gguf"}}}};

// The defaults describe a runtime on which a suitable job is prefilled, so a test names only the
// setting it changes. An empty `budget` leaves the variable unset, which is different from setting
// it to an empty string.
struct PrefillSettings {
  bool resident = true;
  bool cache_prompt = true;
  std::uint16_t parallel = 2;
  std::optional<std::string> budget = "60000";  // wide: a loaded machine must not skip the prefill
};

// A runtime whose resident servers are `server_path`, with the options' own defaults otherwise.
LlamaCliRuntime prefill_runtime(const std::string& server_path, const PrefillSettings& settings,
                                ModelSourceTable sources = kPrefillModels) {
  // The fixed, empty environment keeps variables of the machine running the tests out of the
  // options.
  config::Cli cli = config::parse_cli({"zarn-agent"}, config::Environment::fixed({}));
  cli.llama_server_path = server_path;
  cli.llama_resident_server = settings.resident;
  cli.llama_server_cache_prompt = settings.cache_prompt;
  cli.llama_server_parallel = settings.parallel;
  cli.threads = 2;
  config::Environment::Variables variables;
  if (settings.budget) variables["ZARN_PREFILL_WARMUP_BUDGET_MS"] = *settings.budget;
  return {cli, test_support::test_runtime().executor(), {.model_sources = std::move(sources)},
          config::Environment::fixed(variables)};
}

// A job that qualifies for prefill; tests spoil one property at a time. The sampling values
// reappear in the request body that is compared as text, and 0.5 is exact in a float, so it prints
// without rounding digits.
models::NodeJob prefill_job(std::optional<std::string> cache_key) {
  models::NodeJob job;
  job.request_id = Uuid::random_v4();
  job.model = "m";
  job.parameters.max_tokens = 16;
  job.parameters.top_p = 0.5f;
  job.parameters.seed = 7;
  job.prefix_cache_key = std::move(cache_key);
  job.prefill_warm = true;
  return job;
}

PreparedJob prepared_prompt_job(std::string prompt) {
  return {.kind = PreparedJob::Prompt{std::move(prompt)}};
}

// Splits the recording at newlines. Text after the last newline is left out, so "a\nb\nc" gives
// "a" and "b", and an empty recording gives no lines.
std::vector<std::string> request_lines(const LlamaStandIn& stand_in) {
  std::vector<std::string> lines;
  const std::string text = stand_in.recorded("requests");
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each request the server got after its start-up warm-up, as "warm:{slot}" or "prefill:{slot}".
std::vector<std::string> requests_after_start(const LlamaStandIn& stand_in, std::size_t start_warmups) {
  std::vector<std::string> seen;
  const std::vector<std::string> lines = request_lines(stand_in);
  // Begins past the start-up requests. If fewer lines than that were recorded the loop does not
  // run and the result is empty, so a server that never started also reads as "no requests".
  for (std::size_t i = start_warmups; i < lines.size(); ++i) {
    const nlohmann::json body = nlohmann::json::parse(lines[i]);
    // A warm-up is recognised by its prompt of a single space; a test prompt of exactly " " would
    // be mislabelled.
    seen.push_back(fmt::format("{}:{}", body["prompt"] == " " ? "warm" : "prefill", body["id_slot"].get<int>()));
  }
  return seen;
}

// Takes the table's lock without waiting, so call it only when no job is using the table. The
// count is checked with EXPECT because ASSERT cannot be used in a function that returns a value;
// an empty table gives null, which callers must check before use.
std::shared_ptr<backends::LlamaServerProcess> only_server(const LlamaCliRuntime& runtime) {
  const auto table = runtime.llama_servers().servers->try_lock().value();
  EXPECT_EQ(table->by_key.size(), 1u);
  return table->by_key.empty() ? nullptr : table->by_key.begin()->second;
}

// Returns a copy made under the lock, so the caller can read or even change the map without
// touching the server.
std::map<std::uint32_t, std::string> slot_keys(backends::LlamaServerProcess& server) {
  return *server.slot_cache_keys.try_lock().value();
}

// Whitespace around the number, a leading plus and leading zeros are accepted, so " 300 \n" is 300
// and "007" is 7. The largest 64-bit value is kept, while one more overflows and gives the default
// of 150. Zero is a real value and not a request for the default: it turns prefill off.
TEST(PrefillWarmupBudget, ReadFromItsVariableWithEveryOddValueGivingTheDefault) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t budget;
  } cases[] = {
      {std::nullopt, 150},      {"0", 0},        {" 300 \n", 300},   {"+200", 200},
      {"007", 7},               {"-5", 150},     {"abc", 150},       {"+", 150},
      {"", 150},                {"  ", 150},     {"1 2", 150},       {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 150},             {std::string("\xFF"), 150},
  };
  for (const auto& c : cases) {
    config::Environment::Variables variables;
    // Leaving the entry out tests the unset variable separately from the empty one.
    if (c.value) variables["ZARN_PREFILL_WARMUP_BUDGET_MS"] = *c.value;
    EXPECT_EQ(prefill_warmup_budget_ms(config::Environment::fixed(variables)), c.budget) << c.value.value_or("unset");
  }
}

// Follows one job from prefill to generation. The prefill must reach the right slot with the right
// body and record the key, or the generation that follows would not report a cache hit.
TEST(PrefillWarmup, FillsTheSlotTheGenerationThenUsesAndFindsCached) {
  LlamaStandIn stand_in("llama-server", "ok");
  const LlamaCliRuntime runtime = prefill_runtime(stand_in.program(), {});
  const models::NodeJob job = prefill_job(" shared prefix ");
  test_support::LogCapture log;
  run_async(runtime.maybe_prefill_warm_job(job, prepared_prompt_job(" Say hello ")));

  // The job's key is " shared prefix ", but the slot comes from the hash of the trimmed key,
  // modulo the two slots. The prompt is not trimmed: its outer spaces appear in the body below.
  const std::uint32_t slot = static_cast<std::uint32_t>(backends::fnv1a_64("shared prefix") % 2);
  const std::vector<std::string> lines = request_lines(stand_in);
  ASSERT_EQ(lines.size(), 3u) << "two start-up warm-ups, then the prefill";
  // Compared as text, so field order counts too. The job allows 16 tokens, but the prefill asks
  // for 1, since only the processed prompt is wanted.
  EXPECT_EQ(lines[2], fmt::format(R"({{"prompt":" Say hello ","n_predict":1,"temperature":0.0,"top_p":0.5,"seed":7,)"
                                  R"("stop":["\n"],"stream":false,"cache_prompt":true,"id_slot":{}}})",
                                  slot));
  EXPECT_EQ(log.text(), fmt::format("debug completed prefill warmup request_id={} model=m\n", job.request_id.to_string()));
  const auto server = only_server(runtime);
  ASSERT_NE(server, nullptr);
  // The start-up warm-ups touched both slots but left no key, so the prefilled slot is the only
  // entry.
  EXPECT_EQ(slot_keys(*server), (std::map<std::uint32_t, std::string>{{slot, "shared prefix"}}));

  // The generation reaches the same server and slot, and knows the slot holds its prompt.
  auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  auto [progress, updates] = execution::progress_channel();
  run_async(runtime.run_text_generation(job, " Say hello ", nullptr, std::move(progress), std::move(stop)));
  // A single start line means that the generation found the running server instead of launching a
  // second one.
  EXPECT_EQ(stand_in.recorded("starts"), "started\n");
  const nlohmann::json generation = nlohmann::json::parse(request_lines(stand_in).back());
  EXPECT_EQ(generation["stream"], true);
  EXPECT_EQ(generation["id_slot"], slot);
  // Empties the channel and keeps the final update, because the cache-hit flag is checked on the
  // last report.
  std::optional<execution::GenerationProgressUpdate> last;
  while (auto update = updates.updates().try_receive()) last = std::move(*update);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kv_cache_hit, true);
}

// A first job puts "b" on slot 1, then a job for "a" on slot 0 asks for some hot slots. Warm-ups
// go out in slot order before the prefill, and a count of 9 is cut to the two slots that exist.
TEST(PrefillWarmup, TheJobsHotSlotsAreWarmedFirstAndForgetTheirKeys) {
  const struct {
    std::uint16_t hot_slots;
    std::vector<std::string> requests;
  } cases[] = {
      {0, {"prefill:0"}},
      {1, {"warm:0", "prefill:0"}},
      {9, {"warm:0", "warm:1", "prefill:0"}},
  };
  for (const auto& c : cases) {
    LlamaStandIn stand_in("llama-server", "ok");
    const LlamaCliRuntime runtime = prefill_runtime(stand_in.program(), {});
    // Keys chosen for the slots they land on: "a" on slot 0 and "b" on slot 1 of two.
    ASSERT_EQ(backends::fnv1a_64("a") % 2, 0u);
    ASSERT_EQ(backends::fnv1a_64("b") % 2, 1u);
    run_async(runtime.maybe_prefill_warm_job(prefill_job("b"), prepared_prompt_job("other prompt")));
    models::NodeJob job = prefill_job("a");
    job.hot_slot_count = c.hot_slots;
    run_async(runtime.maybe_prefill_warm_job(job, prepared_prompt_job("the prompt")));
    // Three lines are skipped: two start-up warm-ups and the prefill for "b".
    EXPECT_EQ(requests_after_start(stand_in, 3), c.requests) << c.hot_slots;
    const auto server = only_server(runtime);
    ASSERT_NE(server, nullptr);
    // A warmed slot no longer holds the prompt of its earlier key.
    std::map<std::uint32_t, std::string> expected{{0, "a"}};
    // With 0 or 1 hot slots, slot 1 is left alone and keeps "b". With 9 it is warmed, which
    // overwrites that prompt, so its key must be gone. Slot 0 is warmed as well, but the prefill
    // then gives it "a".
    if (c.hot_slots < 2) expected[1] = "b";
    EXPECT_EQ(slot_keys(*server), expected) << c.hot_slots;
  }
}

// The policy is matched exactly: only "none" blocks the prefill, while "None" and " none" do not.
// The budget, in contrast, is trimmed, so " 0 " still turns it off.
TEST(PrefillWarmup, OnlyJobsThatQualifyArePrefilled) {
  const auto embeddings = PreparedJob{.kind = PreparedJob::Embeddings{.inputs = {"a"}}};
  const auto rust_audit = PreparedJob{.kind = PreparedJob::RustAudit{}};
  const auto chat = PreparedJob{.kind = PreparedJob::Chat{"<|im_start|>user\nhi"}};
  const auto open_claw = PreparedJob{.kind = PreparedJob::OpenClaw{.prompt = "claw prompt"}};
  const auto prompt = prepared_prompt_job("the prompt");
  const struct {
    const char* name;
    std::function<void(models::NodeJob&)> change;
    PrefillSettings settings;
    // A reference, so the prepared jobs above have to be named locals that outlive the table.
    const PreparedJob& prepared;
    bool prefilled;
  } cases[] = {
      {"prompt", [](models::NodeJob&) {}, {}, prompt, true},
      {"chat", [](models::NodeJob&) {}, {}, chat, true},
      {"OpenClaw", [](models::NodeJob&) {}, {}, open_claw, true},
      {"policy in other letters", [](models::NodeJob& j) { j.kv_cache_policy = "None"; }, {}, prompt, true},
      {"policy with a space", [](models::NodeJob& j) { j.kv_cache_policy = " none"; }, {}, prompt, true},
      {"not asked for", [](models::NodeJob& j) { j.prefill_warm = false; }, {}, prompt, false},
      {"not said", [](models::NodeJob& j) { j.prefill_warm.reset(); }, {}, prompt, false},
      {"policy none", [](models::NodeJob& j) { j.kv_cache_policy = "none"; }, {}, prompt, false},
      {"server prompt cache off", [](models::NodeJob&) {}, {.cache_prompt = false}, prompt, false},
      {"budget 0", [](models::NodeJob&) {}, {.budget = " 0 "}, prompt, false},
      {"embeddings", [](models::NodeJob&) {}, {}, embeddings, false},
      {"Rust audit", [](models::NodeJob&) {}, {}, rust_audit, false},
  };
  for (const auto& c : cases) {
    LlamaStandIn stand_in("llama-server", "ok");
    const LlamaCliRuntime runtime = prefill_runtime(stand_in.program(), c.settings);
    models::NodeJob job = prefill_job("key");
    c.change(job);
    test_support::LogCapture log;
    run_async(runtime.maybe_prefill_warm_job(job, c.prepared));
    if (c.prefilled) {
      // Two start-up warm-ups are skipped, and exactly one request must remain.
      EXPECT_EQ(requests_after_start(stand_in, 2).size(), 1u) << c.name;
      EXPECT_NE(log.text().find("debug completed prefill warmup"), std::string::npos) << c.name << ": " << log.text();
    } else {
      // No arguments were recorded, so the job was turned down before any server was launched, and
      // the empty log shows that this happens silently.
      EXPECT_TRUE(stand_in.argv().empty()) << c.name << ": no server is started";
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

// These jobs pass the qualifying checks but end without a prefill request, and still log
// completion. With a missing key or a blank prompt the server is nevertheless started, so the
// later generation finds it running; with resident servers off or an MLX model none is started.
TEST(PrefillWarmup, NothingToSendIsStillACompletedPrefill) {
  const struct {
    const char* name;
    std::optional<std::string> cache_key;
    bool resident;
    const char* prompt;
    model_cache::ModelRuntimeKind kind;
    bool server_started;
  } cases[] = {
      {"no cache key", std::nullopt, true, "the prompt", model_cache::ModelRuntimeKind::Gguf, true},
      {"blank prompt", "key", true, " \n\t", model_cache::ModelRuntimeKind::Gguf, true},
      {"resident servers off", "key", false, "the prompt", model_cache::ModelRuntimeKind::Gguf, false},
      {"an MLX model", "key", true, "the prompt", model_cache::ModelRuntimeKind::Mlx, false},
  };
  for (const auto& c : cases) {
    LlamaStandIn stand_in("llama-server", "ok");
    const LlamaCliRuntime runtime = prefill_runtime(
        stand_in.program(), {.resident = c.resident},
        {{"m", {c.kind, model_cache::HuggingFaceModel{"org/m"}}}});
    const models::NodeJob job = prefill_job(c.cache_key);
    test_support::LogCapture log;
    run_async(runtime.maybe_prefill_warm_job(job, prepared_prompt_job(c.prompt)));
    EXPECT_EQ(!stand_in.argv().empty(), c.server_started) << c.name;
    // A started server has already received its two slot warm-ups, which are not prefills; where
    // none started there is nothing to skip.
    EXPECT_TRUE(requests_after_start(stand_in, c.server_started ? 2 : 0).empty()) << c.name;
    EXPECT_EQ(log.text(), fmt::format("debug completed prefill warmup request_id={} model=m\n",
                                      job.request_id.to_string()))
        << c.name;
  }
}

// Runs `work` while holding the lock of slot 0 of the runtime's only server.
boost::asio::awaitable<void> with_slot_zero_held(const LlamaCliRuntime& runtime, boost::asio::awaitable<void> work) {
  // `work` has not begun when it is passed in. It starts at the last `co_await`, after the lock is
  // taken, and `held` stays in the coroutine frame until the work has ended or thrown.
  const auto server = only_server(runtime);
  const auto held = co_await server->slot_lock(0)->lock();
  co_await std::move(work);
}

// Each failure runs twice: through `prefill_warm_prompt`, which throws and so shows the exact
// error, and through `maybe_prefill_warm_job`, which must turn the same failure into one debug
// line.
TEST(PrefillWarmup, FailuresAreLoggedNeverThrownAndLeaveTheSlotAsItWas) {
  // Longer than the 1000 characters of the body that the error message keeps, so the cut is
  // exercised.
  const std::string long_body = R"({"error":{"message":")" + std::string(1200, 'x') + R"("}})";
  const struct {
    const char* name;
    const char* mode;
    const char* model;
    std::uint64_t budget_ms;
    bool hold_slot;
    std::string error;
  } cases[] = {
      {"unknown model", "ok", "nope", 60000, false, "model 'nope' is not configured or staged on this node"},
      {"server never ready", "exit-early", "m", 60000, false,
       "resident llama.cpp server did not become ready: server exited with exit status: 1; loading model\n"
       "error: failed to load model '/models/broken.gguf'"},
      {"no answer within the budget", "slow-prefill", "m", 100, false,
       "resident llama.cpp prefill warmup timed out: no answer within 100 ms"},
      {"error status", "prefill-500", "m", 60000, false,
       "resident llama.cpp prefill warmup failed with status 500 Internal Server Error: " + long_body.substr(0, 1000)},
      {"slot busy", "ok", "m", 60000, true, "resident llama.cpp prefill warmup slot 0 is busy"},
  };
  for (const auto& c : cases) {
    LlamaStandIn stand_in("llama-server", c.mode);
    // With one slot every key maps to slot 0, so the second job aims at the slot that the first
    // one used.
    const LlamaCliRuntime runtime =
        prefill_runtime(stand_in.program(), {.parallel = 1, .budget = std::to_string(c.budget_ms)});
    // A first job leaves its key in the slot where it can (a failed prefill must not replace it).
    run_async(runtime.maybe_prefill_warm_job(prefill_job("first"), prepared_prompt_job("first prompt")));
    // False where the server never became ready. `only_server` would then record a failed
    // expectation, so it is called only behind this flag.
    const bool started = !runtime.llama_servers().servers->try_lock().value()->by_key.empty();
    // Indexing works on the returned copy. A slot without a key reads as an empty string, and that
    // is the expected state where the first prefill failed too.
    const std::string kept_before = started ? slot_keys(*only_server(runtime))[0] : "";

    models::NodeJob job = prefill_job("second");
    job.model = c.model;
    // Lets both calls run under the same conditions, with slot 0 held from outside or free.
    const auto run = [&](boost::asio::awaitable<void> work) {
      run_async(c.hold_slot ? with_slot_zero_held(runtime, std::move(work)) : std::move(work));
    };
    const std::string error = test_support::error_text(
        [&] { run(runtime.prefill_warm_prompt(job, "the prompt", std::chrono::milliseconds(c.budget_ms))); });
    EXPECT_EQ(error, c.error) << c.name;

    test_support::LogCapture log;
    EXPECT_NO_THROW(run(runtime.maybe_prefill_warm_job(job, prepared_prompt_job("the prompt")))) << c.name;
    const std::string text = log.text();
    EXPECT_TRUE(text.starts_with(fmt::format("debug prefill warmup skipped request_id={} model={} error=\"",
                                             job.request_id.to_string(), c.model)))
        << c.name << ": " << text;
    // The "never ready" error contains a line break of its own, so a count of one also shows that
    // the log does not write it raw.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    if (started) {
      EXPECT_EQ(slot_keys(*only_server(runtime))[0], kept_before) << c.name;
    }
  }
}

// One slot means one start-up warm-up to skip and a certain collision: both prefills go to slot 0,
// and the second key replaces the first.
TEST(PrefillWarmup, TheLaterOfTwoKeysOnOneSlotIsTheOneItHolds) {
  LlamaStandIn stand_in("llama-server", "ok");
  const LlamaCliRuntime runtime = prefill_runtime(stand_in.program(), {.parallel = 1});
  run_async(runtime.maybe_prefill_warm_job(prefill_job("first"), prepared_prompt_job("first prompt")));
  run_async(runtime.maybe_prefill_warm_job(prefill_job("second"), prepared_prompt_job("second prompt")));
  EXPECT_EQ(requests_after_start(stand_in, 1), (std::vector<std::string>{"prefill:0", "prefill:0"}));
  EXPECT_EQ(slot_keys(*only_server(runtime)), (std::map<std::uint32_t, std::string>{{0, "second"}}));
}

// The real server: the prefilled slot holds the prompt when the job's own request comes.
TEST(PrefillWarmup, TheRealServerFindsThePrefilledPromptInTheJobsSlot) {
  const auto tools = rust_audit::testing::llama_test_tools();
  if (!tools) GTEST_SKIP() << "the llama.cpp tools and the test model are not configured";
  ModelSourceTable sources{{"tiny", {model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{tools->model}}}};
  // Generous: a debug build on a loaded machine; the budget only bounds the wait for the answer.
  const LlamaCliRuntime runtime =
      prefill_runtime((tools->bin / "llama-server").string(), {.budget = "300000"}, std::move(sources));
  models::NodeJob job = prefill_job("lighthouse");
  job.model = "tiny";
  job.parameters.max_tokens = 4;
  const std::string prompt = "A lighthouse keeper counts the ships that pass the rocky northern cape";
  test_support::LogCapture log;
  run_async(runtime.maybe_prefill_warm_job(job, prepared_prompt_job(prompt)));
  // A failed prefill does not throw, so the log is the place to learn that it completed before the
  // slot is examined.
  ASSERT_NE(log.text().find("completed prefill warmup"), std::string::npos) << log.text();

  const auto server = only_server(runtime);
  ASSERT_NE(server, nullptr);
  const std::uint32_t slot = static_cast<std::uint32_t>(backends::fnv1a_64("lighthouse") % 2);
  ASSERT_EQ(slot_keys(*server), (std::map<std::uint32_t, std::string>{{slot, "lighthouse"}}));
  // Sent straight to the server's client with the same prompt and slot. A different slot, or a
  // prompt with another beginning, would find nothing cached.
  const nlohmann::json body{{"prompt", prompt}, {"n_predict", 1},   {"temperature", 0},
                            {"cache_prompt", true}, {"id_slot", slot}};
  const control_plane::HttpResponse answer =
      run_async(server->client->send(server->request("POST", "/completion", body.dump())));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // `cache_n` counts prompt tokens taken from the cache. Above zero is enough, as the server may
  // process part of the prompt again.
  EXPECT_GT(nlohmann::json::parse(answer.body)["timings"]["cache_n"].get<std::int64_t>(), 0) << answer.body;
}

}  // namespace
}  // namespace zarn::runtime
