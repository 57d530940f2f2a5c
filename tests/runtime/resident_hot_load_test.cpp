/*
 * Checks that hot-loading a staged model leaves a resident llama.cpp server in the runtime's
 * table, that a second load reuses it, and that a failed load is logged and not thrown. The tests
 * call `hot_load_resident_model`, then compare a snapshot of the server table and the captured
 * log. Since errors do not reach the caller, the log is needed to tell a load that worked from one
 * that was skipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "src/backends/llama/llama_server_pool.hpp"
#include "src/config/option_parser.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/rust_audit/real_tools.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

namespace fs = std::filesystem;
using test_support::run_async;

// The context size is part of a server's key, so the runtime and `hot_load_key` must use the same
// value or the lookup would miss.
constexpr std::uint32_t kHotLoadContextSize = 256;

// A runtime with resident servers on or off, started from `llama_server`, and nothing else that
// a hot-load could reach.
LlamaCliRuntime hot_load_runtime(const test_support::TempDir& dir, bool resident, const fs::path& llama_server) {
  // The session file goes into the temporary directory and the environment is empty, so neither
  // the user's files nor variables take part.
  config::Cli cli = config::parse_cli({"zarn-agent", "--session-file", (dir / "session.json").string()},
                                      config::Environment::fixed({}));
  cli.llama_resident_server = resident;
  cli.llama_server_path = llama_server.string();
  cli.context_size = kHotLoadContextSize;
  cli.threads = 2;
  return {cli, test_support::test_runtime().executor(), {}};
}

// Copies the table under its lock. The copied shared pointers keep the server objects alive after
// the lock is released, even if the table changes.
backends::LlamaServerPool::ServerMap resident_servers(const LlamaCliRuntime& runtime) {
  return run_async([](auto servers) -> boost::asio::awaitable<backends::LlamaServerPool::ServerMap> {
    const auto table = co_await servers->lock();
    co_return table->by_key;
  }(runtime.llama_servers().servers));
}

std::string hot_load_key(const fs::path& staged) {
  return backends::llama_server_key({model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{staged}},
                                    kHotLoadContextSize);
}

TEST(ResidentHotLoad, LeavesAReadyServerForTheStagedModelAndReusesIt) {
  const auto tools = rust_audit::testing::llama_test_tools();
  if (!tools) GTEST_SKIP() << "the llama.cpp tools and the test model are not configured";
  const test_support::TempDir dir;
  const LlamaCliRuntime runtime = hot_load_runtime(dir, true, tools->bin / "llama-server");
  const test_support::LogCapture log;

  run_async(runtime.hot_load_resident_model("tiny", tools->model));
  const auto first = resident_servers(runtime);
  ASSERT_EQ(first.size(), 1u) << log.text();
  ASSERT_TRUE(first.contains(hot_load_key(tools->model))) << first.begin()->first;
  // Kept so that the second load can be compared by object identity; an equal key alone would not
  // rule out a restarted server.
  const std::shared_ptr<backends::LlamaServerProcess> server = first.begin()->second;
  // Asks the server itself, with up to 60 seconds allowed, instead of relying on its entry in the
  // table.
  run_async(backends::wait_for_llama_server_ready(server->client, server->base_url, std::chrono::seconds(60)));
  EXPECT_NE(log.text().find("resident llama.cpp server hot-loaded staged model model=tiny"), std::string::npos)
      << log.text();

  run_async(runtime.hot_load_resident_model("tiny", tools->model));
  const auto second = resident_servers(runtime);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.begin()->second, server) << "a second hot-load must reuse the running server";
  // A skipped second load would also leave the first server in place, so the table cannot show the
  // difference and the log has to.
  EXPECT_EQ(log.text().find("resident hot-load skipped"), std::string::npos) << log.text();
}

TEST(ResidentHotLoad, NeverFailsAndLogsOnlyWhenResidentServersAreOn) {
  const struct {
    const char* name;
    bool resident;
    const char* expected_line;  // null: nothing at all is logged
  } cases[] = {
      {"a server that cannot start", true, "resident hot-load skipped model=m error="},
      {"resident servers off", false, nullptr},
  };
  for (const auto& c : cases) {
    const test_support::TempDir dir;
    // The server path lies in a fresh, empty directory, so the launch is bound to fail when
    // resident servers are on. When they are off the path is not tried, and the log stays empty.
    const LlamaCliRuntime runtime = hot_load_runtime(dir, c.resident, dir / "no-llama-server");
    const test_support::LogCapture log;
    EXPECT_NO_THROW(run_async(runtime.hot_load_resident_model("m", dir / "m.gguf"))) << c.name;
    // A server that failed to start must not stay in the table, where a later job could pick it
    // up.
    EXPECT_TRUE(resident_servers(runtime).empty()) << c.name;
    if (c.expected_line) {
      EXPECT_NE(log.text().find(c.expected_line), std::string::npos) << c.name << ": " << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
}

}  // namespace
}  // namespace zarn::runtime
