#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error/error.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/llama_server_pool.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::backends {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using model_cache::ModelSource;
using test_support::LlamaStandIn;
using test_support::run_async;

const ModelSource kModel{ModelRuntimeKind::Gguf, LocalModel{"/models/m.gguf"}};

TEST(LlamaServerArgs, LoopbackSharedCacheKeyFileAndTheSettingsInTheirOrder) {
  const LlamaServerConfig config{.llama_server_path = "llama-server",
                                 .gpu_layers = "99",
                                 .llama_rpc_servers = "h:1",
                                 .llama_cache_type_k = "q8_0",
                                 .llama_draft_model_path = " /d/draft.gguf ",
                                 .threads = 2,
                                 .llama_server_parallel = 4,
                                 .llama_flash_attn = true,
                                 .llama_server_cont_batching = true};
  // A hub model is passed with --hf-repo and its reference, while the local model further down is
  // passed with --model and its path.
  const ModelSource hub{ModelRuntimeKind::Gguf, HuggingFaceModel{"org/m-GGUF:Q4"}};
  // The configured draft path has a space at both ends. The expected arguments hold it trimmed, as
  // /d/draft.gguf.
  const auto draft = llama_draft_model_path_for_source(llama_server_draft_settings(config), hub);
  EXPECT_EQ(llama_server_args(config, 8081, 4096, hub, "/tmp/k/api-key", draft),
            (ArgList{"--host", "127.0.0.1", "--port", "8081", "--ctx-size", "4096", "--parallel", "4", "--kv-unified",
                     "--log-disable", "--api-key-file", "/tmp/k/api-key", "--cont-batching", "--threads", "2",
                     "--gpu-layers", "99", "--rpc", "h:1", "--flash-attn", "on", "--cache-type-k", "q8_0",
                     "--model-draft", "/d/draft.gguf", "--hf-repo", "org/m-GGUF:Q4"}));
  // With only the program path set, the optional settings drop out of the list, but --parallel 1
  // and --flash-attn off are still spelled out. The order of the arguments is part of the check,
  // and other tests here read arguments by position.
  EXPECT_EQ(llama_server_args({.llama_server_path = "s"}, 1, 2048, kModel, "/k", std::nullopt),
            (ArgList{"--host", "127.0.0.1", "--port", "1", "--ctx-size", "2048", "--parallel", "1", "--kv-unified",
                     "--log-disable", "--api-key-file", "/k", "--flash-attn", "off", "--model", "/models/m.gguf"}));
}

// The tail drops its oldest bytes first. With a limit of N, the three appends add 5 + (N - 6) + 3
// = N + 2 bytes, so the two oldest, "fi", fall out and the text now begins with "rst". A single
// append longer than the limit must be cut as well, which the last append checks with N + 9 bytes.
TEST(StandardErrorTail, KeepsTheLast64KiB) {
  StandardErrorTail tail;
  tail.append("first");
  tail.append(std::string(StandardErrorTail::kKeptBytes - 6, 'x'));
  tail.append("end");
  const std::string kept = tail.bytes();
  EXPECT_EQ(kept.size(), StandardErrorTail::kKeptBytes);
  EXPECT_EQ(kept.substr(0, 3), "rst");
  EXPECT_EQ(kept.substr(kept.size() - 3), "end");
  tail.append(std::string(StandardErrorTail::kKeptBytes + 9, 'y'));
  EXPECT_EQ(tail.bytes(), std::string(StandardErrorTail::kKeptBytes, 'y'));
}

LlamaServerPool pool_for(const LlamaStandIn& server, std::uint16_t parallel = 2, bool enabled = true) {
  auto config = std::make_shared<const LlamaServerConfig>(
      LlamaServerConfig{.llama_server_path = server.program(), .llama_server_parallel = parallel});
  return LlamaServerPool::empty(test_support::test_runtime().executor(), std::move(config), enabled);
}

// Splits a recorded file into its lines. Only text that ends in a newline counts, so a last line
// still being written is left out, and an empty record gives an empty list.
std::vector<std::string> recorded_lines(const LlamaStandIn& stand_in, std::string_view file) {
  std::vector<std::string> lines;
  std::string text = stand_in.recorded(file);
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Two callers at once for one key.
boost::asio::awaitable<std::pair<std::shared_ptr<LlamaServerProcess>, std::shared_ptr<LlamaServerProcess>>>
two_callers(const LlamaServerPool& pool) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs both calls concurrently and finishes when both have succeeded. If one
  // throws, the other is cancelled and the error is passed on.
  auto both = co_await (pool.get_or_spawn(kModel, 2048) && pool.get_or_spawn(kModel, 2048));
  co_return std::pair(std::get<0>(both), std::get<1>(both));
}

// The pool keeps one server for a model and context size, even when two callers ask before the
// first start is done. Both must get the same pointer and the program must have started once.
TEST(LlamaServerPool, StartsOneReadyServerPerKeyWithItsSlotsWarmedAndKeepsItUntilRemoved) {
  LlamaStandIn stand_in("llama-server", "ok");
  const LlamaServerPool pool = pool_for(stand_in);
  auto [a, b] = run_async(two_callers(pool));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(recorded_lines(stand_in, "starts").size(), 1u);
  EXPECT_EQ(a->slot_count, 2u);
  // Index 3 of the recorded arguments is the value after --port, following --host and its address.
  // The URL must carry the port the process was given.
  EXPECT_EQ(a->base_url, "http://127.0.0.1:" + stand_in.argv().at(3));
  // Warm-up sends one single-token completion to each slot, here slots 0 and 1, and these have
  // already arrived when get_or_spawn returns. The exact text matters because the bodies are
  // compared as strings.
  EXPECT_EQ(recorded_lines(stand_in, "requests"),
            (std::vector<std::string>{
                R"({"prompt":" ","n_predict":1,"temperature":0.0,"stop":["\n"],"stream":false,"cache_prompt":true,"id_slot":0})",
                R"({"prompt":" ","n_predict":1,"temperature":0.0,"stop":["\n"],"stream":false,"cache_prompt":true,"id_slot":1})"}));

  // The key file is private to the agent's user and goes with the server.
  const fs::path key_file = stand_in.argv().at(11);
  EXPECT_EQ(test_support::file_mode(key_file), 0600u);
  EXPECT_EQ(test_support::file_mode(key_file.parent_path()), 0700u);

  EXPECT_NE(run_async(pool.get_or_spawn(kModel, 4096)), a) << "another context size is another server";
  EXPECT_EQ(run_async(pool.get_or_spawn(kModel, 2048)), a);
  // Removal takes the server out of the pool, but a and b still point to it, so its key file has
  // to stay until both are reset below.
  run_async(pool.remove(kModel, 2048));
  EXPECT_TRUE(fs::exists(key_file)) << "a holder still uses the removed server";
  a.reset();
  b.reset();
  // Once the last holder lets go, the key's folder is removed on a thread of its own (its holders
  // may be on an I/O thread): the test waits for that removal a few seconds at most.
  const auto removal_due = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fs::exists(key_file) && std::chrono::steady_clock::now() < removal_due) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_NE(run_async(pool.get_or_spawn(kModel, 2048)), nullptr);
  // The three starts are the first server at 2048, the one at 4096, and the new one at 2048 after
  // the removal. The repeated request for 2048 in between added none.
  EXPECT_EQ(recorded_lines(stand_in, "starts").size(), 3u) << "a removed key starts a new server";
}

// Removal by model must match whole keys, not their beginnings, or the lookalike's server would go
// too. It also shows that a server still in use survives until its holder is done.
TEST(LlamaServerPool, RemovingAModelStopsItsServersAtEveryContextSizeAndNoOther) {
  LlamaStandIn stand_in("llama-server", "ok");
  const LlamaServerPool pool = pool_for(stand_in, 1);
  // A path whose descriptor begins like a key of the model's.
  const ModelSource lookalike{ModelRuntimeKind::Gguf, LocalModel{"/models/m.gguf:ctx=1/n.gguf"}};
  std::vector<pid_t> model_servers;
  // Only the process id is kept. The returned pointer dies at the end of the statement, which
  // leaves the pool as the holder of both servers.
  for (const std::uint32_t context : {2048u, 4096u}) model_servers.push_back(run_async(pool.get_or_spawn(kModel, context))->child.id());
  const auto other = run_async(pool.get_or_spawn(lookalike, 2048));
  // This returns the server already running at 4096, the process of model_servers[1], and so makes
  // it the one that is still in use at removal.
  std::shared_ptr<LlamaServerProcess> held = run_async(pool.get_or_spawn(kModel, 4096));

  run_async(pool.remove_model(kModel));
  std::vector<std::string> keys;
  for (const auto& [key, server] : pool.servers->try_lock().value()->by_key) keys.push_back(key);
  EXPECT_EQ(keys, std::vector<std::string>{llama_server_key(lookalike, 2048)});
  // The idle server ends at once; the one a job holds ends when the job lets go of it.
  EXPECT_TRUE(test_support::reaped_within(model_servers[0], 10s));
  // Signal 0 sends nothing and only asks whether the process exists, so a result of 0 means the
  // held server is still there.
  EXPECT_EQ(::kill(model_servers[1], 0), 0);
  held.reset();
  EXPECT_TRUE(test_support::reaped_within(model_servers[1], 10s));
  EXPECT_EQ(::kill(other->child.id(), 0), 0);
}

// A start whose model is released while the server waits for its health, and the release
// itself, then the end of the wait; the start's error text.
boost::asio::awaitable<std::string> released_while_starting(const LlamaServerPool& pool, const ModelSource& model,
                                                            const LlamaStandIn& stand_in) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both lambdas are coroutines that capture by reference. They are named locals so that the
  // closures, and what they refer to, live until the combined wait below has ended.
  auto start = [&]() -> boost::asio::awaitable<std::string> {
    // The failure is turned into a value here. Were it thrown out of this branch, && would cancel
    // the release branch, perhaps before it had let the health check go on.
    const std::exception_ptr failure = co_await async::failure_of(pool.get_or_spawn(model, 2048));
    co_return failure ? format_error_chain(failure) : std::string("no error");
  };
  // The order is what makes the race repeatable: wait until the program has recorded its start,
  // release the model, and only then remove the hold on the health answer. The server can
  // therefore become ready only after its model was released.
  auto release = [&]() -> boost::asio::awaitable<void> {
    while (stand_in.recorded("starts").empty()) co_await async::sleep_for(std::chrono::milliseconds(20));
    co_await pool.remove_model(model);
    fs::remove(stand_in.dir() / "hold-health");
  };
  std::string error = co_await (start() && release());
  co_return error;
}

// A start that loses its model on the way must fail with a clear error, leave the map empty and
// leave no child process. The release must not block the model for good, so a later start
// succeeds.
TEST(LlamaServerPool, AServerWhoseModelIsReleasedWhileItStartsNeverJoinsThePool) {
  LlamaStandIn stand_in("llama-server", "model-echo");
  const test_support::TempDir dir;
  // The weights lie in a temporary folder of this test, so looking for child processes by this
  // path does not pick up servers of the other tests, which use /models/m.gguf.
  const fs::path weights = dir / "m.gguf";
  test_support::write_file(weights, "weights");
  const ModelSource model{ModelRuntimeKind::Gguf, LocalModel{weights}};
  // The hold must be in place before the first spawn, or the server could be ready before the
  // release happens.
  test_support::write_file(stand_in.dir() / "hold-health", "");
  const LlamaServerPool pool = pool_for(stand_in, 1);

  EXPECT_EQ(run_async(released_while_starting(pool, model, stand_in)),
            "model gguf:local:" + weights.string() + " was released while its resident llama.cpp server started");
  EXPECT_TRUE(pool.servers->try_lock().value()->by_key.empty());
  EXPECT_EQ(test_support::children_holding(::getpid(), weights, std::chrono::seconds(5)), std::vector<pid_t>{});

  // A start after the release is the model's server as usual.
  const std::shared_ptr<LlamaServerProcess> server = run_async(pool.get_or_spawn(model, 2048));
  EXPECT_EQ(pool.servers->try_lock().value()->by_key.size(), 1u);
  EXPECT_EQ(test_support::children_holding(::getpid(), weights, std::chrono::milliseconds(0)),
            std::vector<pid_t>{server->child.id()});
}

// Three ways to fail: the process exits before it is ready, it runs but its health answer stays
// bad, and the program cannot be started at all. The first two share the "did not become ready"
// wording, the last has its own and names the path.
TEST(LlamaServerPool, AServerThatFailsToStartLeavesNothingBehindAndSaysWhy) {
  LlamaStandIn dies("llama-server", "exit-early");
  const LlamaServerPool pool = pool_for(dies);
  // The text after the semicolon is what the server wrote before it exited, which is how the
  // reason for a failed load reaches the caller.
  EXPECT_EQ(test_support::error_text([&] { run_async(pool.get_or_spawn(kModel, 2048)); }),
            "resident llama.cpp server did not become ready: server exited with exit status: 1; loading model\n"
            "error: failed to load model '/models/broken.gguf'");
  EXPECT_TRUE(pool.servers->try_lock().value()->by_key.empty());

  LlamaStandIn unhealthy("llama-server", "unhealthy");
  LlamaServerPool impatient = pool_for(unhealthy);
  // This server keeps running without becoming healthy, so only the time limit ends the wait. The
  // error then reports the health answer that was seen, 503.
  impatient.ready_timeout = std::chrono::seconds(3);
  EXPECT_EQ(test_support::error_text([&] { run_async(impatient.get_or_spawn(kModel, 2048)); }),
            "resident llama.cpp server did not become ready: health returned 503 Service Unavailable; ");
  EXPECT_GE(recorded_lines(unhealthy, "starts").size(), 1u);
  EXPECT_TRUE(impatient.servers->try_lock().value()->by_key.empty());

  const LlamaServerPool missing =
      LlamaServerPool::empty(test_support::test_runtime().executor(),
                             std::make_shared<const LlamaServerConfig>(LlamaServerConfig{.llama_server_path = "/nonexistent/llama-server"}),
                             true);
  EXPECT_EQ(test_support::error_text([&] { run_async(missing.get_or_spawn(kModel, 2048)); }),
            "failed to start resident llama.cpp server via /nonexistent/llama-server: No such file or directory");
}

// A disabled pool answers with a null pointer, not an error, so callers have to check for null.
// The empty argument record shows that the program was not run.
TEST(LlamaServerPool, SwitchedOffItStartsNothing) {
  LlamaStandIn stand_in("llama-server", "ok");
  EXPECT_EQ(run_async(pool_for(stand_in, 2, false).get_or_spawn(kModel, 2048)), nullptr);
  EXPECT_TRUE(stand_in.argv().empty());
}

}  // namespace
}  // namespace zarn::backends
