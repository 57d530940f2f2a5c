// Token counts through the resident llama-server that holds the model: the same number as
// llama-tokenize gives, on the real tools, also for a job whose model is evicted while it
// streams, and llama-tokenize whenever the server cannot answer.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/llama_reference.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

namespace fs = std::filesystem;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using test_support::run_async;

// A wrapper of `tokenizer` that notes each of its runs in "runs" beside it.
std::string counted_tokenizer(const test_support::TempDir& dir, const std::string& tokenizer) {
  const fs::path path = dir / "llama-tokenize";
  test_support::write_file(path, "#!/bin/sh\necho run >> \"" + (dir / "runs").string() + "\"\nexec \"" + tokenizer +
                                     "\" \"$@\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

std::size_t runs_of(const test_support::TempDir& dir) {
  const fs::path runs = dir / "runs";
  if (!fs::exists(runs)) return 0;
  const std::string text = test_support::read_file(runs);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

config::Cli resident_cli(std::string server, std::string tokenizer) {
  config::Cli cli;
  cli.llama_server_path = std::move(server);
  cli.llama_tokenize_path = std::move(tokenizer);
  cli.llama_resident_server = true;
  cli.llama_server_parallel = 1;
  cli.threads = 2;
  cli.context_size = 512;
  cli.token_count_cache_entries = 0;  // every count reaches a tokenizer
  cli.inference_timeout_secs = 300;
  return cli;
}

// The resident server of `source`, started as a job's generation or a staging's hot-load does.
std::shared_ptr<backends::LlamaServerProcess> start_server(const LlamaCliRuntime& runtime, const ModelSource& source) {
  backends::LlamaServerPool pool = runtime.llama_servers();
  pool.ready_timeout = std::chrono::seconds(300);  // a debug build on a loaded machine
  return run_async(pool.get_or_spawn(source, 512));
}

// The ids that llama-tokenize prints for `text` on its standard input, as the agent hands it over.
std::size_t ids_printed(const fs::path& bin, const fs::path& model, const std::string& text) {
  const test_support::RunResult result = test_support::run_program(
      {(bin / "llama-tokenize").string(), "--model", model.string(), "--stdin", "--no-escape", "--ids", "--log-disable"},
      {.stdin_text = text});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return nlohmann::json::parse(result.out, nullptr, false).size();
}

std::string text_of_64_kib() {
  const std::string line = "The quick brown fox \u2014 caf\u00e9 \u6771\u4eac \U0001F98A\n";
  std::string text;
  while (text.size() + line.size() <= 64 * 1024) text += line;
  return text + std::string(64 * 1024 - text.size(), 'x');
}

TEST(ResidentTokenCount, TheRealServerCountsAsLlamaTokenizeDoesWithoutStartingIt) {
  const fs::path bin = ZARN_LLAMA_BIN_DIR;
  const fs::path model = ZARN_TEST_MODEL;
  if (bin.empty() || !fs::is_regular_file(model) || ::access((bin / "llama-server").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "ZARN_LLAMA_BIN_DIR and ZARN_TEST_MODEL name no llama.cpp tools";
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"white space only", " \t \n  "},
      {"ASCII", "Hello, world! The quick brown fox jumps over 13 lazy dogs."},
      {"accented", "Cr\u00e8me br\u00fbl\u00e9e \u00e0 la fran\u00e7aise, \u00f1and\u00fa"},
      {"CJK", "\u6771\u4eac\u306e\u5929\u6c17\u306f\u6674\u308c"},
      {"emoji", "Party \U0001F389\U0001F98A\U0001F44D\U0001F3FD!"},
      {"a line break", "first line\nsecond line"},
      {"special-token texts", "<s> begins, </s> ends"},
      {"64 KiB", text_of_64_kib()},
  };
  std::vector<std::future<std::size_t>> expected;
  for (const auto& c : cases) expected.push_back(std::async(std::launch::async, ids_printed, bin, model, c.text));

  test_support::TempDir dir;
  const LlamaCliRuntime runtime(
      resident_cli((bin / "llama-server").string(), counted_tokenizer(dir, (bin / "llama-tokenize").string())),
      test_support::test_runtime().executor(), {});
  const ModelSource source{ModelRuntimeKind::Gguf, LocalModel{model}};
  // Without a server the tool counts, and no server is started for it.
  EXPECT_EQ(run_async(runtime.count_tokens_with_source(source, cases[2].text)), expected[2].get());
  EXPECT_EQ(runs_of(dir), 1u);
  EXPECT_EQ(runtime.llama_servers().servers->try_lock().value()->by_key.size(), 0u);

  ASSERT_NE(start_server(runtime, source), nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::size_t reference = i == 2 ? ids_printed(bin, model, cases[i].text) : expected[i].get();
    EXPECT_EQ(run_async(runtime.count_tokens_with_source(source, cases[i].text)), reference) << cases[i].name;
  }
  // Once, for what the tool adds to every text; every count after that is the server's.
  EXPECT_EQ(runs_of(dir), 2u);
}

// A model released (evicted, its file removed) while a job streams on its server: the job ends on
// the server it holds, and its output is counted with that server, never estimated for want of
// the file that llama-tokenize would read.
TEST(ResidentTokenCount, AJobWhoseModelIsEvictedWhileItStreamsIsCountedByItsOwnServer) {
  using namespace boost::asio::experimental::awaitable_operators;
  const fs::path bin = ZARN_LLAMA_BIN_DIR;
  const fs::path model = ZARN_TEST_MODEL;
  if (bin.empty() || !fs::is_regular_file(model) || ::access((bin / "llama-server").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "ZARN_LLAMA_BIN_DIR and ZARN_TEST_MODEL name no llama.cpp tools";
  }
  test_support::TempDir dir;
  const fs::path staged = dir / "staged.gguf";
  fs::copy_file(model, staged);
  config::Cli cli = resident_cli((bin / "llama-server").string(), (bin / "llama-tokenize").string());
  cli.context_size = 2048;
  cli.max_completion_output_bytes = 262144;
  const ModelSource source{ModelRuntimeKind::Gguf, LocalModel{staged}};
  const LlamaCliRuntime runtime(cli, test_support::test_runtime().executor(), {.model_sources = {{"staged", source}}});
  models::NodeJob job;
  job.model = "staged";
  job.parameters = {.temperature = 0, .max_tokens = 200};
  const execution::PreparedJob prepared{.source = source,
                                        .kind = execution::PreparedJob::Prompt{"Write a long story."}};

  bool evicted = false;
  auto evict_once_streaming = [&](execution::ProgressReceiver progress) -> boost::asio::awaitable<void> {
    while (auto update = co_await progress.updates().receive()) {
      if (update->output_bytes == 0 || evicted) continue;
      co_await runtime.release_resident_model(ModelRuntimeKind::Gguf, staged);
      fs::remove(staged);
      evicted = true;
    }
  };
  auto run_job = [&](execution::ProgressSender progress) -> boost::asio::awaitable<execution::JobExecutionOutcome> {
    auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
    execution::JobExecutionOutcome outcome =
        co_await runtime.execute(job, prepared, std::move(progress), std::move(stop), std::nullopt);
    EXPECT_TRUE(evicted) << "the job ended before its model was evicted";
    co_return outcome;
  };
  auto [progress, updates] = execution::progress_channel();
  const execution::JobExecutionOutcome outcome =
      run_async(run_job(std::move(progress)) && evict_once_streaming(std::move(updates)));

  const auto* completed = std::get_if<execution::JobExecutionOutcome::Completed>(&outcome.value);
  const auto* failed = std::get_if<execution::JobExecutionOutcome::Failed>(&outcome.value);
  ASSERT_NE(completed, nullptr) << "the job ends on the server it holds: "
                                << (failed ? failed->failure.message : "stopped");
  // What llama-tokenize counts on the model as it was, as for a job whose model stays. (This
  // model's text of n tokens reads back as a few more, so no bound on max_tokens is asserted.)
  const models::NodeJobCompletionRequest& completion = completed->completion;
  EXPECT_EQ(completion.tokens_out, test_support::llama_token_count(bin, model, completion.output));
}

class ResidentTokenCountFallback : public ::testing::Test {
 protected:
  const ModelSource source_{ModelRuntimeKind::Gguf, LocalModel{"/models/coder.gguf"}};
  test_support::LlamaStandIn server_{"llama-server", "ok"};
  test_support::LlamaStandIn tokenizer_{"llama-tokenize", "count"};  // one token per word
  LlamaCliRuntime runtime_{resident_cli(server_.program(), tokenizer_.program()), test_support::test_runtime().executor(),
                           {}};

  // The count of `text`, and whether llama-tokenize was run on it.
  std::pair<std::uint32_t, bool> count(const std::string& text) {
    fs::remove(tokenizer_.dir() / "argv");
    const std::uint32_t counted = run_async(runtime_.count_tokens_with_source(source_, text));
    return {counted, !tokenizer_.argv().empty()};
  }
  void set_tokenize_mode(std::string_view mode) { test_support::write_file(server_.dir() / "tokenize", mode); }
};

TEST_F(ResidentTokenCountFallback, EachFailureOfTheServerLeavesTheCountToLlamaTokenize) {
  const std::shared_ptr<backends::LlamaServerProcess> server = start_server(runtime_, source_);
  ASSERT_NE(server, nullptr);
  set_tokenize_mode("list");  // one token per character
  EXPECT_EQ(count("a b c"), std::pair(5u, true)) << "the tool is asked once, for the empty text";
  EXPECT_EQ(count("d e f g"), std::pair(7u, false));
  EXPECT_EQ(server_.recorded("tokenize-requests"),
            "{\"content\":\"a b c\",\"add_special\":false,\"parse_special\":true,\"with_pieces\":false}\n"
            "{\"content\":\"d e f g\",\"add_special\":false,\"parse_special\":true,\"with_pieces\":false}\n");
  for (const char* mode : {"status-500", "not-list", "pieces", "no-endpoint"}) {
    if (std::string_view(mode) == "no-endpoint") {
      fs::remove(server_.dir() / "tokenize");
    } else {
      set_tokenize_mode(mode);
    }
    EXPECT_EQ(count("one two three"), std::pair(3u, true)) << mode;
  }
  // Text that is not UTF-8 would reach the server altered: the tool reads its bytes as they are.
  set_tokenize_mode("list");
  EXPECT_EQ(count("caf\xE9 y z"), std::pair(3u, true));
  // A server that died stays in the pool until a generation fails on it.
  server->child.kill();
  EXPECT_EQ(count("gone away"), std::pair(2u, true));
}

}  // namespace
}  // namespace zarn::runtime
