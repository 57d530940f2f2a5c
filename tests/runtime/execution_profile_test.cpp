/*
 * Checks the execution profile a node reports: its backends, a digest over its models, a
 * quantization hint, the context window and the tokenizer. Configured sources, staged models and
 * probes of the external tools feed into it, and small scripts stand in for those tools. The later
 * tests count the starts that the scripts log, to show when a probe's outcome is reused, also by a
 * copy of the runtime, and when it is asked for again. The last one holds a probe open to show
 * that other calls on the runtime are still answered meanwhile.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/crypto/digest.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using model_cache::HuggingFaceModel;
using model_cache::LocalModel;
using model_cache::ModelRuntimeKind;
using test_support::run_async;

// One row of the profile table: sources, inventory and tools_work go into the runtime, and the
// fields after them are what the profile must say.
struct ProfileCase {
  const char* name;
  ModelSourceTable sources;
  model_cache::ManagedInventory inventory;
  bool tools_work;
  std::string backend;
  // Has to be listed in order of model name, because the digest is taken over the entries in that
  // order.
  std::vector<std::string> entries;  // joined by ";" and hashed; none: no digest
  std::optional<std::string> quantization;
};

model_cache::ManagedLocalModel staged(ModelRuntimeKind kind, std::filesystem::path path) {
  return {.state = models::ManagedModelInventoryState::Staged, .kind = kind, .staged_path = std::move(path)};
}

models::NodeExecutionProfile profile_of(const ProfileCase& c) {
  config::Cli cli;
  cli.context_size = 4096;
  // /bin/true and /bin/false ignore the probe's arguments and differ in their exit status, which
  // is what makes llama-cli count as working or not.
  cli.llama_cli_path = c.tools_work ? "/bin/true" : "/bin/false";
  // The tokenizer passes its probe in both settings, so tools_work depends on llama-cli alone. The
  // profile also reports this text as it stands as its tokenizer_revision.
  cli.llama_tokenize_path = "true";
  const LlamaCliRuntime runtime(cli, test_support::test_runtime().executor(),
                                {.model_sources = c.sources, .managed_inventory = c.inventory});
  return run_async(runtime.execution_profile());
}

TEST(ExecutionProfile, DescribesTheBackendsModelsAndTokenizer) {
  const ModelSource gemma{ModelRuntimeKind::Gguf, HuggingFaceModel{"ggml-org/gemma-3-1b-it-GGUF:Q4_K_M"}};
  const ModelSource coder{ModelRuntimeKind::Gguf, LocalModel{"/models/coder-Q8_0.gguf"}};
  const ModelSource qwen{ModelRuntimeKind::Mlx, HuggingFaceModel{"org/Qwen3-MLX-Q4"}};
  // A configured GGUF source names llama.cpp even when the tools fail, but a staged GGUF file does
  // not: the last row holds one and still expects "mlx" alone. The hint keeps the letter and the
  // first number, so Q8_0 gives "Q8" and Q5_K gives "Q5". MLX sources and staged directories give
  // none, although their names contain Q4 and Q2.
  const ProfileCase cases[] = {
      {"nothing configured, tools work", {}, {}, true, "llama.cpp", {}, std::nullopt},
      {"nothing configured, no tools", {}, {}, false, "", {}, std::nullopt},
      {"a GGUF source names llama.cpp without its tools",
       {{"gemma-3-1b-it-q4_k_m", gemma}, {"coder-q8_0", coder}},
       {},
       false,
       "llama.cpp",
       {"coder-q8_0=gguf:local:/models/coder-Q8_0.gguf", "gemma-3-1b-it-q4_k_m=gguf:hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M"},
       "Q8"},
      {"only MLX: no hint",
       {{"qwen3-mlx-q4", qwen}},
       {},
       true,
       "llama.cpp+mlx",
       {"qwen3-mlx-q4=mlx:hf:org/Qwen3-MLX-Q4"},
       std::nullopt},
      {"staged directories count but give no hint, staged files do",
       {{"qwen3-mlx-q4", qwen}},
       {{"a-dir", staged(ModelRuntimeKind::Mlx, "/cache/a-dir/Q2-snapshot")},
        {"b-file", staged(ModelRuntimeKind::Gguf, "/cache/b-file/llama-Q5_K.gguf")}},
       false,
       "mlx",
       {"a-dir=managed:/cache/a-dir/Q2-snapshot", "b-file=managed:/cache/b-file/llama-Q5_K.gguf",
        "qwen3-mlx-q4=mlx:hf:org/Qwen3-MLX-Q4"},
       "Q5"},
  };
  for (const ProfileCase& c : cases) {
    const models::NodeExecutionProfile profile = profile_of(c);
    EXPECT_EQ(profile.runtime_backend, c.backend) << c.name;
    std::string joined;
    // The separator goes between entries only, with none in front or at the end; one extra
    // character would change the whole hash.
    for (const std::string& entry : c.entries) joined += (joined.empty() ? "" : ";") + entry;
    // Without models the digest is absent, which is not the same as the hash of an empty string.
    EXPECT_EQ(profile.model_artifact_hash,
              c.entries.empty() ? std::nullopt : std::optional(crypto::sha256_hex(joined)))
        << c.name;
    EXPECT_EQ(profile.quantization, c.quantization) << c.name;
    EXPECT_EQ(profile.context_window, 4096u) << c.name;
    EXPECT_EQ(profile.tokenizer_revision, "true") << c.name;
  }
}

TEST(ExecutionProfile, TheModelDigestDoesNotDependOnConfigurationOrder) {
  test_support::TempDir dir;
  test_support::write_file(dir / "a.gguf", "x");
  test_support::write_file(dir / "b.gguf", "x");
  config::Cli cli;
  cli.llama_cli_path = "/bin/false";
  // The text is set on the command line options and also parsed into the runtime's inputs, so both
  // describe the same models.
  const auto digest = [&](std::string sources) {
    cli.model_sources = sources;
    const LlamaCliRuntime runtime(cli, test_support::test_runtime().executor(),
                                  {.model_sources = model_cache::parse_model_sources(sources)});
    return run_async(runtime.execution_profile()).model_artifact_hash;
  };
  const std::string a = (dir / "a.gguf").string();
  const std::string b = (dir / "b.gguf").string();
  // The second text swaps the two files and adds spaces and an empty item between semicolons; none
  // of that may reach the digest.
  EXPECT_EQ(digest(a + ";" + b), digest(" " + b + " ;;" + a));
  // Guards the check above: a digest that was the same for any input would pass it too.
  EXPECT_NE(digest(a + ";" + b), digest(a));
}

// The stand-in MLX interpreter claiming Python `version` (none: Debian's own, too old for the
// helper), each start appended to `starts`.
std::string mlx_interpreter(const test_support::TempDir& dir, const char* version) {
  const auto path = dir / "python";
  std::string script = "#!/bin/sh\nexport STANDIN_MLX_STARTS=\"" + (dir / "starts").string() + "\"\n";
  if (version != nullptr) script += std::string("export STANDIN_PYTHON_VERSION=") + version + "\n";
  script += "exec " ZARN_FIXTURES_DIR "/mlx_python/python3-standin \"$@\"\n";
  test_support::write_file(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(ExecutionProfile, ListsMlxWhenItsProbePassesAndProbesOncePerLifetime) {
  const ModelSource qwen{ModelRuntimeKind::Mlx, HuggingFaceModel{"org/Qwen3-MLX-Q4"}};
  // The probes field is the number expected for two profiles together, one from the runtime and
  // one from its copy. A count of 1 therefore means that the second profile reused the outcome,
  // and the row with the old interpreter shows that a failed probe is remembered as well.
  struct MlxCase {
    const char* name;
    const char* python_version;
    ModelSourceTable sources;
    std::string backend;
    std::size_t probes;
  };
  const MlxCase cases[] = {
      {"probe passes", "3.12.0", {}, "mlx", 1},
      {"interpreter too old", nullptr, {}, "", 1},
      {"an MLX source names MLX without a probe", nullptr, {{"qwen3-mlx-q4", qwen}}, "mlx", 0},
  };
  for (const MlxCase& c : cases) {
    test_support::TempDir dir;
    config::Cli cli;
    // A failing llama-cli keeps llama.cpp out of the backend, so the text shows the MLX result
    // alone.
    cli.llama_cli_path = "/bin/false";
    cli.mlx_python_path = mlx_interpreter(dir, c.python_version);
    const LlamaCliRuntime runtime(cli, test_support::test_runtime().executor(), {.model_sources = c.sources});
    // Copied before the first profile, when there is no outcome to copy yet; the later one can
    // reach it only through state the two share.
    const LlamaCliRuntime clone = runtime;
    // A heartbeat after another, on two copies of the runtime: the outcome is shared.
    EXPECT_EQ(run_async(runtime.execution_profile()).runtime_backend, c.backend) << c.name;
    EXPECT_EQ(run_async(clone.execution_profile()).runtime_backend, c.backend) << c.name;
    // The log does not exist if the interpreter was never started, and that has to read as zero
    // probes.
    const std::string starts =
        std::filesystem::exists(dir / "starts") ? test_support::read_file(dir / "starts") : std::string();
    std::size_t probes = 0;
    // Counts only the starts logged with the argument list ["probe"], so a start for another
    // purpose would not be included. Searching on from at + 1 moves past the match just found.
    for (std::size_t at = starts.find("[\"probe\"]"); at != std::string::npos; at = starts.find("[\"probe\"]", at + 1)) {
      ++probes;
    }
    EXPECT_EQ(probes, c.probes) << c.name << "\n" << starts;
  }
}

// A stand-in llama.cpp tool at `path` that answers "--help" with `status`, each run appended to
// `runs` as its file name. Written beside and renamed into place, as an upgrade replaces a tool.
void write_probed_tool(const std::filesystem::path& path, const std::filesystem::path& runs, int status) {
  const std::filesystem::path next = path.string() + ".next";
  test_support::write_file(next, "#!/bin/sh\necho \"$(basename \"$0\")\" >> \"" + runs.string() + "\"\nexit " +
                                     std::to_string(status) + "\n");
  // The script has to be executable before the rename, so that a probe finds either the old tool
  // or a complete new one. The scripts for status 0 and 1 have the same length, so the file size
  // alone does not show the replacement.
  std::filesystem::permissions(next, std::filesystem::perms::owner_all);
  std::filesystem::rename(next, path);
}

TEST(ExecutionProfile, ProbesTheLlamaToolsAgainOnlyWhenTheirFilesOrTheSearchPathChange) {
  test_support::TempDir dir;
  const auto runs = dir / "runs";
  const auto cli_tool = dir / "zarn-probe-llama-cli";
  const auto tokenize_tool = dir / "zarn-probe-llama-tokenize";
  write_probed_tool(cli_tool, runs, 0);
  write_probed_tool(tokenize_tool, runs, 0);
  const char* inherited = std::getenv("PATH");
  // The scripts call basename, so the inherited path has to stay behind the test's own directory.
  const std::string search_path = dir.path().string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
  test_support::ScopedEnv path_env("PATH", search_path);
  config::Cli cli;
  // The tokenizer by its name alone, looked up on the search path as a start would.
  cli.llama_cli_path = cli_tool.string();
  cli.llama_tokenize_path = tokenize_tool.filename().string();
  const LlamaCliRuntime runtime(cli, test_support::test_runtime().executor(), {});
  const LlamaCliRuntime clone = runtime;
  // Heartbeats see the tool files' stamps as measured a few seconds before at most: each step
  // asks until the profile shows the change, and then the probes run for it are counted.
  const auto profile_after = [&](const char* step, const std::string& backend, const std::string& probed) {
    // The log starts empty for the step, so what it holds afterwards are the probes this step
    // caused.
    std::filesystem::remove(runs);
    std::string reported;
    std::string ran;
    // Bounds the wait at 20 seconds; after that the checks below fail with the step's name instead
    // of looping on.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool first = true;; first = false) {
      if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reported = run_async(clone.execution_profile()).runtime_backend;
      ran = std::filesystem::exists(runs) ? test_support::read_file(runs) : std::string();
      // The backend alone cannot show that a change was noticed, since it stays "llama.cpp" when
      // only the search path changes, so the log has to match as well. An unwanted extra probe
      // stays in the log and keeps the step from matching.
      if ((reported == backend && ran == probed) || std::chrono::steady_clock::now() > give_up) break;
    }
    EXPECT_EQ(reported, backend) << step;
    EXPECT_EQ(ran, probed) << step;
  };
  // The order matters: llama-cli is probed first, and if it fails the tokenizer is not probed at
  // all.
  const std::string both = "zarn-probe-llama-cli\nzarn-probe-llama-tokenize\n";
  const std::string cli_only = "zarn-probe-llama-cli\n";

  // Fills the shared outcome through the original runtime. The steps then ask the copy, which must
  // not probe while nothing has changed.
  EXPECT_EQ(run_async(runtime.execution_profile()).runtime_backend, "llama.cpp");
  profile_after("unchanged, on a copy of the runtime", "llama.cpp", "");
  profile_after("unchanged again", "llama.cpp", "");
  write_probed_tool(cli_tool, runs, 1);
  profile_after("llama-cli replaced by one that fails", "", cli_only);
  // A failure is kept like a success: with the same files there is no new attempt.
  profile_after("the failing tool unchanged", "", "");
  write_probed_tool(cli_tool, runs, 0);
  // The tokenizer has not changed, yet it is probed again, because a change to one tool discards
  // the outcome for the pair.
  profile_after("llama-cli replaced by one that works", "llama.cpp", both);
  {
    // The added directory does not exist, so the same tools are found as before; the changed text
    // of PATH is enough to probe again. At the closing brace PATH is restored, which is one more
    // change, and the step after it expects both probes again.
    test_support::ScopedEnv moved("PATH", "/nonexistent:" + search_path);
    profile_after("another search path", "llama.cpp", both);
  }
  profile_after("the search path back", "llama.cpp", both);
  std::filesystem::remove(tokenize_tool);
  // The missing tokenizer cannot log a run, so only llama-cli appears, and its success is not
  // enough for the backend.
  profile_after("llama-tokenize removed", "", cli_only);
  write_probed_tool(tokenize_tool, runs, 0);
  profile_after("llama-tokenize back", "llama.cpp", both);
}

// A probe that waits for the test: it marks that it started, then blocks until "release" exists.
std::string blocking_probe(const test_support::TempDir& dir) {
  const auto path = dir / "blocking-probe";
  // Once "release" exists the loop ends with status 0, so the probe counts as passed and the
  // profile can name llama.cpp.
  test_support::write_file(path, "#!/bin/sh\ntouch \"" + (dir / "started").string() + "\"\nwhile [ ! -e \"" +
                                     (dir / "release").string() + "\" ]; do sleep 0.01; done\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(ExecutionProfile, ProbesRunWithoutTheManagedModelLock) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  test_support::TempDir dir;
  config::Cli cli;
  cli.llama_cli_path = blocking_probe(dir);
  cli.llama_tokenize_path = "true";
  const auto executor = test_support::test_runtime().executor();
  // One staged model gives the managed state something to report while the probe is blocked.
  const LlamaCliRuntime runtime(cli, executor, {.managed_inventory = {{"m", staged(ModelRuntimeKind::Gguf, "/x.gguf")}}});

  // The profile runs on the executor while this thread goes on, and its result is fetched through
  // the future at the end.
  auto profile = asio::co_spawn(executor, runtime.execution_profile(), asio::use_future);
  // Waits for the probe to have started, for up to 1000 polls of 10 ms or about 10 seconds.
  // Without this wait the inventory could answer before there was a probe to compete with.
  for (int polls = 0; !std::filesystem::exists(dir / "started") && polls < 1000; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "started"));

  // While the probe runs, the managed state answers; a lock held by the profile would let the
  // timer win.
  auto inventory_or_timeout = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
    // The operator finishes with whichever side succeeds first and cancels the other; index 0
    // means the inventory answered before the 20 seconds were over.
    auto raced = co_await (runtime.managed_inventory_reports() || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 0;
  };
  // An EXPECT, so that a failure still goes on to write "release"; without that file the probe
  // would keep looping and get() below would not return.
  EXPECT_TRUE(run_async(inventory_or_timeout()));
  test_support::write_file(dir / "release", "");
  EXPECT_EQ(profile.get().runtime_backend, "llama.cpp");
}

}  // namespace
}  // namespace zarn::runtime
