// The llama.cpp backends against the real llama.cpp programs and the tiny random-weight model the
// build was configured with: what the stand-ins cannot show is that the real tools accept the
// arguments the agent builds and answer the way the agent reads them. Every expectation is checked
// against the tool itself, run directly, never against a remembered output. Skipped where the
// tools are not configured.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "src/backends/llama/llama_cli_generation.hpp"
#include "src/backends/llama/llama_cli_prompt_cache.hpp"
#include "src/backends/llama/llama_embedding.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "src/backends/llama/llama_tokenize.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::backends {
namespace {

namespace fs = std::filesystem;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using model_cache::ModelSource;
using test_support::run_async;
using test_support::run_program;

// Debug builds of the tools on a shared machine: slow, so few threads and wide limits.
constexpr std::uint32_t kRealContextSize = 512;
constexpr std::uint16_t kRealThreads = 2;
constexpr std::uint64_t kRealTimeLimitSecs = 300;

struct RealLlamaTools {
  fs::path bin;
  fs::path model;

  std::string tool(std::string_view name) const { return (bin / name).string(); }
  ModelSource source() const { return {ModelRuntimeKind::Gguf, LocalModel{model}}; }
};

std::optional<RealLlamaTools> configured_llama_tools() {
  const RealLlamaTools tools{ZARN_LLAMA_BIN_DIR, ZARN_TEST_MODEL};
  if (tools.bin.empty() || tools.model.empty() || !fs::is_regular_file(tools.model)) return std::nullopt;
  for (const char* name : {"llama-server", "llama-completion", "llama-tokenize", "llama-embedding"}) {
    if (::access((tools.bin / name).c_str(), X_OK) != 0) return std::nullopt;
  }
  return tools;
}

#define REQUIRE_REAL_LLAMA_TOOLS(tools)                                                      \
  const std::optional<RealLlamaTools> tools = configured_llama_tools();                      \
  if (!tools) GTEST_SKIP() << "ZARN_LLAMA_BIN_DIR and ZARN_TEST_MODEL name no llama.cpp tools"

// A run of a tool that must succeed; its standard output.
std::string tool_output(const std::vector<std::string>& argv) {
  const test_support::RunResult result = run_program(argv);
  EXPECT_EQ(result.exit_code, 0) << argv.front() << ": " << result.err;
  return result.out;
}

// One plain-prompt job with greedy decoding, seeded.
struct RealGeneration {
  models::NodeJob job;
  execution::JobStopSender stop_sender;
  execution::ProgressReceiver progress;
  GenerationRequest request;

  RealGeneration(std::string prompt, std::optional<std::string> cache_key)
      : RealGeneration(std::move(prompt), std::move(cache_key),
                       execution::JobStopChannel::channel(execution::JobStopSignal::Continue),
                       execution::progress_channel()) {}

  RealGeneration(std::string prompt, std::optional<std::string> cache_key,
                 std::pair<execution::JobStopSender, execution::JobStopReceiver> stop,
                 std::pair<execution::ProgressSender, execution::ProgressReceiver> progress_ends)
      : job(make_job(std::move(cache_key))),
        stop_sender(std::move(stop.first)),
        progress(std::move(progress_ends.second)),
        request{.job = &job,
                .prompt = std::move(prompt),
                .chat = nullptr,
                .temperature = 0,
                .stop_sequences = {},
                .progress = std::move(progress_ends.first),
                .stop = std::move(stop.second),
                .inference_timeout_secs = kRealTimeLimitSecs,
                .max_completion_output_bytes = 64 * 1024,
                .progress_update_min_interval = std::chrono::milliseconds(0)} {}

  static models::NodeJob make_job(std::optional<std::string> cache_key) {
    models::NodeJob job;
    job.model = "tiny";
    job.parameters.max_tokens = 12;
    job.parameters.seed = 7;
    job.prefix_cache_key = std::move(cache_key);
    return job;
  }

  std::optional<execution::GenerationProgressUpdate> last_update() {
    std::optional<execution::GenerationProgressUpdate> last;
    while (auto update = progress.updates().try_receive()) last = std::move(*update);
    return last;
  }
};

std::string completed_output(const TextGenerationOutcome& outcome) {
  const auto* done = std::get_if<TextGenerationOutcome::Completed>(&outcome.value);
  return done ? done->output : "(stopped)";
}

// One resident server for the whole suite: starting a debug build is the slow part.
class RealLlamaServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::optional<RealLlamaTools> tools = configured_llama_tools();
    if (!tools) return;
    auto config = std::make_shared<const LlamaServerConfig>(LlamaServerConfig{
        .llama_server_path = tools->tool("llama-server"), .threads = kRealThreads, .llama_server_parallel = 2});
    LlamaServerPool pool = LlamaServerPool::empty(test_support::test_runtime().executor(), std::move(config), true);
    pool.ready_timeout = std::chrono::seconds(kRealTimeLimitSecs);
    try {
      server_ = run_async(pool.get_or_spawn(tools->source(), kRealContextSize));
    } catch (const std::exception& error) {
      start_error_ = error.what();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  // A completion of `prompt` straight to `slot`, with the key, not streamed; the server's answer.
  static nlohmann::json direct_completion(const std::string& prompt, std::uint32_t slot) {
    const nlohmann::json body{{"prompt", prompt}, {"n_predict", 1},       {"temperature", 0},
                              {"cache_prompt", true}, {"id_slot", slot}};
    const control_plane::HttpResponse response =
        run_async(server_->client->send(server_->request("POST", "/completion", body.dump())));
    EXPECT_EQ(response.status, 200) << response.body;
    return nlohmann::json::parse(response.body, nullptr, false);
  }

  static inline std::shared_ptr<LlamaServerProcess> server_;
  static inline std::string start_error_;
};

TEST_F(RealLlamaServer, StreamsTheSameGreedyTextAsLlamaCompletion) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  ASSERT_NE(server_, nullptr) << start_error_;
  RealGeneration generation("Once upon a time", std::nullopt);
  const TextGenerationOutcome outcome = run_async(server_->generate(generation.request, false));

  const std::string expected = tool_output(
      {tools->tool("llama-completion"), "--model", tools->model.string(), "--prompt", generation.request.prompt,
       "--n-predict", std::to_string(generation.job.parameters.max_tokens), "--temp", "0", "--seed",
       std::to_string(*generation.job.parameters.seed), "--ctx-size", std::to_string(kRealContextSize),
       "--threads", std::to_string(kRealThreads), "-no-cnv", "--no-display-prompt", "--no-warmup"});
  ASSERT_FALSE(text::trim(expected).empty());
  EXPECT_EQ(completed_output(outcome), text::trim(expected));
  const auto* done = std::get_if<TextGenerationOutcome::Completed>(&outcome.value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->finish_reason, models::InferenceFinishReason::Length) << "it wrote all its tokens";
}

TEST_F(RealLlamaServer, RefusesARequestWithoutItsKey) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  ASSERT_NE(server_, nullptr) << start_error_;
  const std::string body = R"({"prompt":"hi","n_predict":1})";
  for (const control_plane::HeaderList& headers :
       {control_plane::HeaderList{}, control_plane::HeaderList{{"Authorization", "Bearer not-the-key"}}}) {
    const control_plane::HttpResponse refused = run_async(server_->client->send(
        {.method = "POST", .url = server_->base_url + "/completion", .headers = headers, .body = body}));
    EXPECT_EQ(refused.status, 401) << refused.body;
  }
  const control_plane::HttpResponse health =
      run_async(server_->client->send({.method = "GET", .url = server_->base_url + "/health"}));
  EXPECT_EQ(health.status, 200) << "the readiness check is sent without the key";
  EXPECT_EQ(run_async(server_->client->send(server_->request("POST", "/completion", body))).status, 200);
}

TEST_F(RealLlamaServer, TwoJobsWithOneCacheKeyShareTheSlotThatHoldsTheirPrompt) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  ASSERT_NE(server_, nullptr) << start_error_;
  const std::string prompt = "The quick brown fox jumps over the lazy dog near the river bank";
  RealGeneration first(prompt, "fox-story");
  const std::string first_output = completed_output(run_async(server_->generate(first.request, true)));
  const auto first_update = first.last_update();
  ASSERT_TRUE(first_update);
  EXPECT_EQ(first_update->kv_cache_hit, false);

  RealGeneration second(prompt, " fox-story ");
  EXPECT_EQ(completed_output(run_async(server_->generate(second.request, true))), first_output);
  const auto second_update = second.last_update();
  ASSERT_TRUE(second_update && second_update->slot_id);
  EXPECT_EQ(second_update->slot_id, first_update->slot_id);
  EXPECT_EQ(second_update->kv_cache_hit, true);

  // The server's own word: the pinned slot has the prompt cached, the other slot does not.
  const std::uint32_t pinned = *second_update->slot_id;
  const std::int64_t pinned_hits = direct_completion(prompt, pinned)["timings"]["cache_n"].get<std::int64_t>();
  const std::int64_t other_hits = direct_completion(prompt, 1 - pinned)["timings"]["cache_n"].get<std::int64_t>();
  EXPECT_GT(pinned_hits, 0);
  EXPECT_GT(pinned_hits, other_hits);
}

TEST(RealLlamaCli, AnswersAPromptReadFromItsFileWithoutTheToolsChatter) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  if (::access(tools->tool("llama-cli").c_str(), X_OK) != 0) GTEST_SKIP() << "no llama-cli";
  RealGeneration generation("Tell me a story about a lighthouse keeper", std::nullopt);
  const TextGenerationOutcome outcome = run_async(run_llama_cli_generation(
      {.llama_cli_path = tools->tool("llama-cli"), .context_size = kRealContextSize, .threads = kRealThreads},
      tools->source(), generation.request));
  const std::string output = completed_output(outcome);
  EXPECT_FALSE(text::trim(output).empty());
  // The tool's banner, its echo of the prompt and its farewell are not the answer.
  for (const std::string& chatter : {generation.request.prompt, std::string("Loading model"),
                                     std::string("available commands"), std::string("Exiting")}) {
    EXPECT_EQ(output.find(chatter), std::string::npos) << chatter << " in: " << output;
  }
}

// The check of `llama_prompt_cache_dir` at start-up agrees with each tool itself: the pinned
// llama-cli refuses the flag and llama-completion takes it.
TEST(RealLlamaCli, ThePromptCacheCheckAgreesWithTheToolItself) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  const test_support::TempDir dir;
  for (const char* name : {"llama-cli", "llama-completion"}) {
    const std::string program = tools->tool(name);
    if (::access(program.c_str(), X_OK) != 0) continue;
    const bool takes_it = run_program({program, "--prompt-cache", (dir / "direct.cache").string(), "--help"}).exit_code == 0;
    const std::string error =
        test_support::error_text([&] { ensure_llama_cli_takes_prompt_cache(program, dir.path(), false); });
    if (takes_it) {
      EXPECT_EQ(error, "no error") << name;
    } else {
      EXPECT_TRUE(error.starts_with(fmt::format("llama_prompt_cache_dir is set, but {} refuses --prompt-cache (", program)))
          << error;
    }
  }
}

// The ids that llama-tokenize prints for `text` ("[1, 2, 3]"), counted.
std::size_t token_ids_printed(const RealLlamaTools& tools, const std::string& text) {
  const std::string out =
      tool_output({tools.tool("llama-tokenize"), "--model", tools.model.string(), "--prompt", text, "--ids",
                   "--log-disable"});
  const std::string_view ids = text::trim(out);
  if (ids.size() < 2 || ids.front() != '[' || ids.back() != ']') return 0;
  if (text::trim(ids.substr(1, ids.size() - 2)).empty()) return 0;
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), ',')) + 1;
}

TEST(RealLlamaTokenize, CountsAsManyTokensAsTheTokenizerPrints) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  for (const std::string text : {"Hello world", "Two lines\nof text, with punctuation!", "  padded  "}) {
    const std::uint32_t counted = run_async(count_tokens_with_model(
        tools->tool("llama-tokenize"), tools->model, text, std::chrono::seconds(kRealTimeLimitSecs)));
    EXPECT_GT(counted, 0u) << text;
    EXPECT_EQ(counted, token_ids_printed(*tools, text)) << text;
  }
}

std::vector<float> embedded(const RealLlamaTools& tools, std::string input) {
  LlamaEmbeddingSettings settings{.program = tools.tool("llama-embedding"),
                                  .context_size = kRealContextSize,
                                  .threads = kRealThreads,
                                  .inference_timeout_secs = kRealTimeLimitSecs};
  return run_async(run_llama_embedding(std::move(settings), tools.source(), std::move(input)));
}

// The rows the tool itself writes for `prompt` given on its command line. The tool prints through
// llama.cpp's logging thread, which under load now and then loses the tail of what it was given
// at exit; a run whose output is no whole JSON document is therefore run again.
nlohmann::json embedding_rows_printed(const RealLlamaTools& tools, const std::string& prompt) {
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    out = tool_output({tools.tool("llama-embedding"), "--model", tools.model.string(), "--prompt", prompt,
                       "--embd-output-format", "json", "--embd-normalize", "2", "--pooling", "mean", "--ctx-size",
                       std::to_string(kRealContextSize), "--threads", std::to_string(kRealThreads)});
    const nlohmann::json printed = nlohmann::json::parse(out, nullptr, false);
    if (printed.is_object() && printed.contains("data")) return printed["data"];
  }
  ADD_FAILURE() << "llama-embedding printed no JSON document in three runs; the last began: " << out.substr(0, 400);
  return nlohmann::json::array();
}

TEST(RealLlamaEmbedding, OneVectorPerInputEvenAcrossLineBreaks) {
  REQUIRE_REAL_LLAMA_TOOLS(tools);
  const std::string line = "first line";
  const std::string two_lines = line + "\nsecond line";
  const nlohmann::json single_rows = embedding_rows_printed(*tools, line);
  ASSERT_EQ(single_rows.size(), 1u);
  ASSERT_EQ(embedding_rows_printed(*tools, two_lines).size(), 2u) << "the tool on its own splits at line breaks";
  const std::vector<float> expected = single_rows[0]["embedding"].get<std::vector<float>>();
  ASSERT_FALSE(expected.empty());

  const std::vector<float> one = embedded(*tools, line);
  ASSERT_EQ(one.size(), expected.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(one[i], expected[i], 1e-4f) << i;

  const std::vector<float> both = embedded(*tools, two_lines);
  ASSERT_EQ(both.size(), expected.size());
  double norm = 0;
  double difference = 0;
  for (std::size_t i = 0; i < both.size(); ++i) {
    norm += double(both[i]) * both[i];
    difference += std::abs(double(both[i]) - one[i]);
  }
  EXPECT_NEAR(norm, 1.0, 1e-3) << "normalised";
  EXPECT_GT(difference, 1e-3) << "the second line is part of what was embedded";
}

}  // namespace
}  // namespace zarn::backends
