/*
 * Exercises how a LlamaCliRuntime is built from parsed options and what it then reports, serves
 * and shares. Tests of a single setting construct it directly with a ready-made source table.
 * Tests of startup go through `from_config`, which also works on the model cache directory and can
 * throw. The checks then read the runtime's state back through its accessors, running each
 * awaitable to its end with `run_async` before the next step. Copies of a runtime share their
 * state, so a change made through one is seen through the other.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/config/option_parser.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using model_cache::HuggingFaceModel;
using model_cache::ModelRuntimeKind;
using test_support::run_async;

ModelSource hub_source(ModelRuntimeKind kind, std::string repository) {
  return {.runtime_kind = kind, .location = HuggingFaceModel{std::move(repository)}};
}

// These two tables differ only in one MLX entry, so a differing cap between cases that use them
// comes from the presence of an MLX source.
const ModelSourceTable kGgufOnly{{"gemma", hub_source(ModelRuntimeKind::Gguf, "org/gemma-GGUF")}};
const ModelSourceTable kWithMlx{{"gemma", hub_source(ModelRuntimeKind::Gguf, "org/gemma-GGUF")},
                                {"qwen-mlx", hub_source(ModelRuntimeKind::Mlx, "org/qwen-mlx")}};

// Takes the source table as given, so `cli.model_sources` is not what decides which models this
// runtime knows. No environment is passed here either. Use `from_config` where parsing of sources
// or the cache directory matters.
LlamaCliRuntime runtime_with(const config::Cli& cli, ModelSourceTable sources,
                             std::shared_ptr<openclaw::OpenClawRuntimeSupervisor> host = nullptr) {
  return {cli, test_support::test_runtime().executor(),
          {.model_sources = std::move(sources), .managed_inventory = {}, .openclaw_host = std::move(host)}};
}

// The configuration of an agent whose files live in `dir`, with the options' own defaults.
config::Cli defaults_in(const test_support::TempDir& dir, std::vector<std::string> extra = {}) {
  // The session file's place matters: with no cache root given, the managed model cache is made
  // beside it, as `model-cache` in `dir`. The fixed empty environment keeps variables of the host
  // machine from changing the parsed options.
  std::vector<std::string> args{"zarn-agent", "--session-file", (dir / "session.json").string()};
  // Extra options come after the session file, as flag and value in separate elements, just as on
  // a command line.
  args.insert(args.end(), extra.begin(), extra.end());
  return config::parse_cli(args, config::Environment::fixed({}));
}

LlamaCliRuntime from_config(const config::Cli& cli) {
  return LlamaCliRuntime::from_config(cli, test_support::test_runtime().executor());
}

// The cap is the configured maximum, at least 1, lowered to the resident MLX worker count when
// resident workers are on and an MLX source is configured. With a maximum of 4 and 2 workers the
// cap is 2; with a maximum of 2 and 8 workers it stays 2, because the worker count can't raise it.
TEST(ConcurrencyCap, ConfiguredMaximumBoundByResidentMlxWorkers) {
  const struct {
    const char* name;
    std::uint16_t max_jobs;
    bool resident;
    std::uint16_t workers;
    // A reference, so a table named in a case must outlive the loop; both tables used here have
    // namespace scope.
    const ModelSourceTable& sources;
    std::uint16_t cap;
  } cases[] = {
      {"zero means one", 0, false, 0, kGgufOnly, 1},
      {"configured maximum", 4, true, 2, kGgufOnly, 4},
      {"resident workers bound MLX sources", 4, true, 2, kWithMlx, 2},
      {"no bound without resident workers", 4, false, 2, kWithMlx, 4},
      {"zero workers count as one", 4, true, 0, kWithMlx, 1},
      {"bound only lowers", 2, true, 8, kWithMlx, 2},
  };
  for (const auto& c : cases) {
    config::Cli cli;
    cli.max_concurrent_jobs = c.max_jobs;
    cli.mlx_resident_worker = c.resident;
    cli.mlx_resident_worker_count = c.workers;
    EXPECT_EQ(runtime_with(cli, c.sources).effective_max_concurrent_jobs(cli), c.cap) << c.name;
  }
}

// The cap looks at configured sources, not at the managed inventory. Here the MLX model exists
// only as a staged entry, so 2 workers leave the maximum of 4 as it is.
TEST(ConcurrencyCap, AStagedMlxModelDoesNotBindIt) {
  config::Cli cli;
  cli.max_concurrent_jobs = 4;
  cli.mlx_resident_worker = true;
  cli.mlx_resident_worker_count = 2;
  model_cache::ManagedInventory staged{{"qwen-mlx", {.state = models::ManagedModelInventoryState::Staged,
                                                     .kind = ModelRuntimeKind::Mlx,
                                                     .staged_path = "/cache/qwen-mlx/model"}}};
  const LlamaCliRuntime runtime(cli, test_support::test_runtime().executor(), {.managed_inventory = std::move(staged)});
  EXPECT_EQ(runtime.effective_max_concurrent_jobs(cli), 4);
}

// Critical memory pressure brings the limit down to 1, and warning memory pressure to half the
// workers, rounded up: 5 become 3. Critical swap pressure also halves, but only once at least 8192
// MB of swap are in use, so 8191 leaves all 5. Unknown pressure changes nothing.
TEST(WorkerPressure, TheSampleSetsTheResidentMlxWorkerLimitAndTheCapFollows) {
  using models::PressureLevel;
  const struct {
    const char* name;
    std::uint16_t workers;
    PressureLevel memory, swap;
    std::uint64_t swap_used_mb;
    std::uint16_t limit;
  } cases[] = {
      {"critical memory", 4, PressureLevel::Critical, PressureLevel::Nominal, 0, 1},
      {"warning memory", 5, PressureLevel::Warning, PressureLevel::Nominal, 0, 3},
      {"critical swap below 8 GiB used", 5, PressureLevel::Nominal, PressureLevel::Critical, 8191, 5},
      {"critical swap from 8 GiB used", 5, PressureLevel::Nominal, PressureLevel::Critical, 8192, 3},
      {"unknown pressure", 4, PressureLevel::Unknown, PressureLevel::Unknown, 0, 4},
      {"a single worker is left alone", 1, PressureLevel::Critical, PressureLevel::Nominal, 0, 1},
  };
  for (const auto& c : cases) {
    config::Cli cli;
    // Higher than every worker count in the table, so the job cap below is set by the worker limit
    // and not by the configured maximum.
    cli.max_concurrent_jobs = 8;
    cli.mlx_resident_worker = true;
    cli.mlx_resident_worker_count = c.workers;
    const LlamaCliRuntime runtime = runtime_with(cli, kWithMlx);
    const models::NodeHostTelemetry sample{.memory_pressure = c.memory, .swap_pressure = c.swap, .swap_used_mb = c.swap_used_mb};
    // Must finish before the limits are read: applying the sample is what moves the limit away
    // from the configured worker count.
    run_async(runtime.reconcile_mlx_worker_pressure(sample, 0));
    EXPECT_EQ(runtime.mlx_workers()->effective_worker_limit(), c.limit) << c.name;
    EXPECT_EQ(runtime.effective_max_concurrent_jobs(cli), c.limit) << c.name;
  }
}

// Log lines mark changes of the limit, not samples. Going from 4 to 1 warns, the second critical
// sample finds the limit already at 1 and logs nothing, and the nominal sample restores 4 with an
// info line.
TEST(WorkerPressure, LoweringWarnsAndRestoringInforms) {
  config::Cli cli;
  cli.mlx_resident_worker = true;
  cli.mlx_resident_worker_count = 4;
  const LlamaCliRuntime runtime = runtime_with(cli, kWithMlx);
  test_support::LogCapture log;
  const auto apply = [&](models::PressureLevel memory) {
    // Swap pressure is left out of the sample, which is why both expected log lines show it as
    // Unknown.
    run_async(runtime.reconcile_mlx_worker_pressure({.memory_pressure = memory}, 1));
  };
  apply(models::PressureLevel::Critical);
  apply(models::PressureLevel::Critical);
  apply(models::PressureLevel::Nominal);
  EXPECT_EQ(log.text(),
            "warning reduced effective resident MLX workers under host pressure configured_worker_count=4 "
            "previous_worker_count=4 target_worker_count=1 memory_pressure=Critical swap_pressure=Unknown\n"
            "info restored effective resident MLX worker capacity configured_worker_count=4 previous_worker_count=1 "
            "target_worker_count=4 memory_pressure=Nominal swap_pressure=Unknown\n");
}

// Ids that differ only in case are separate models. Byte order puts "Gemma" before "gemma", since
// 'G' is 0x47 and 'g' is 0x67. The second flag of each expected entry is the embeddings one, false
// for the MLX model alone.
TEST(Capabilities, ModelsInByteOrderWithEmbeddingsOnlyForGguf) {
  const ModelSourceTable sources{{"qwen-mlx", hub_source(ModelRuntimeKind::Mlx, "org/qwen-mlx")},
                                 {"Gemma", hub_source(ModelRuntimeKind::Gguf, "org/Gemma-GGUF")},
                                 {"gemma", hub_source(ModelRuntimeKind::Gguf, "org/gemma-GGUF")}};
  const LlamaCliRuntime runtime = runtime_with(config::Cli{}, sources);
  const std::vector<models::NodeModelExecutionCapabilities> expected{
      {"Gemma", true, true, true}, {"gemma", true, true, true}, {"qwen-mlx", true, false, true}};
  EXPECT_EQ(runtime.model_execution_capabilities(), expected);
  // Without an OpenClaw host the capabilities are absent altogether, not present with `enabled`
  // set to false.
  EXPECT_EQ(runtime.openclaw_capabilities(), std::nullopt);
}

// A host whose preflight failed is still reported as enabled, with `healthy` false and the cause
// in `last_error`, so the node tells why it can't host runtimes. Apart from the two settings
// changed here, the expected limits come from the fallback configuration.
TEST(Capabilities, OpenClawHostIsCopiedAlsoWhenItsPreflightFailed) {
  openclaw::OpenClawRuntimeConfig settings = openclaw::fallback_openclaw_runtime_config();
  settings.max_runtimes = 16;
  settings.network_profile = models::OpenClawNetworkProfile::DenyByDefault;
  const auto failed = openclaw::OpenClawRuntimeSupervisor::unhealthy(settings, "podman is not installed",
                                                                    test_support::test_runtime().executor());
  const LlamaCliRuntime runtime = runtime_with(config::Cli{}, {}, failed);
  const models::OpenClawRuntimeNodeCapabilities expected{
      .enabled = true,
      .backend = models::OpenClawRuntimeBackend::PodmanRootless,
      .network_profile = models::OpenClawNetworkProfile::DenyByDefault,
      .runtime_root = "/var/lib/zarn-agent/openclaw",
      .image_digest = std::nullopt,
      .max_runtimes = 16,
      .memory_mb = 4096,
      .cpus = "2",
      .pids_limit = 512,
      .healthy = false,
      .last_error = "podman is not installed",
  };
  EXPECT_EQ(runtime.openclaw_capabilities(), expected);
}

// Whether models are managed follows from the sources option: left out, the runtime starts with
// managed mode on, no supported models and a cache directory created on disk. Naming a source
// turns managed mode off and leaves the managed inventory empty.
TEST(RuntimeFromConfig, BlankSourcesTurnManagedModeOnAndLocalSourcesAreServed) {
  test_support::TempDir dir;
  const config::Cli blank = defaults_in(dir);
  const LlamaCliRuntime managed = from_config(blank);
  EXPECT_TRUE(managed.supported_models().empty());
  EXPECT_EQ(managed.openclaw_host(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "model-cache"));
  // The lock is awaited because the managed state is shared; the temporary guard lives until the
  // end of this statement, long enough to read the flag.
  EXPECT_TRUE(run_async(managed.managed_state()->lock())->enabled);

  test_support::write_file(dir / "models" / "coder-Q4_K_M.gguf", "GGUF");
  const config::Cli local = defaults_in(dir, {"--model-sources", (dir / "models" / "coder-Q4_K_M.gguf").string()});
  const LlamaCliRuntime runtime = from_config(local);
  // The model id comes from the file name without its extension, in lower case:
  // `coder-Q4_K_M.gguf` is served as `coder-q4_k_m`.
  EXPECT_EQ(runtime.supported_models(), std::vector<std::string>{"coder-q4_k_m"});
  EXPECT_EQ(run_async(runtime.model_cache_states()),
            (std::vector<models::NodeModelCacheStateReport>{{"coder-q4_k_m", models::NodeModelCacheState::Cached}}));
  EXPECT_FALSE(run_async(runtime.managed_state()->lock())->enabled);
  EXPECT_TRUE(run_async(runtime.managed_inventory_reports()).empty());
}

TEST(RuntimeFromConfig, OpenClawHostIsBuiltWhenEnabledAndNeverFailsTheRuntime) {
  test_support::TempDir dir;
  // The default image is not digest-pinned: the preflight stops there on any host.
  const LlamaCliRuntime runtime = from_config(
      defaults_in(dir, {"--openclaw-runtime-host-enabled", "--openclaw-runtime-root", (dir / "claw").string()}));
  // An ASSERT, because the following lines dereference the host and would crash on a null pointer.
  ASSERT_NE(runtime.openclaw_host(), nullptr);
  EXPECT_FALSE(runtime.openclaw_host()->healthy());
  const auto capabilities = runtime.openclaw_capabilities();
  ASSERT_TRUE(capabilities);
  EXPECT_EQ(capabilities->last_error, "ZARN_OPENCLAW_IMAGE must be digest-pinned with @sha256:");
  EXPECT_EQ(capabilities->runtime_root, (dir / "claw").string());
  EXPECT_TRUE(run_async(runtime.openclaw_inventory()).empty());
}

// Each error text is compared whole, so wording added or wrapped around it on the way out of
// `from_config` fails the test.
TEST(RuntimeFromConfig, ConstructionErrorsComeBackAsTheyAre) {
  test_support::TempDir dir;
  // A regular file in the place of a directory makes creating `blocker/cache` fail with "Not a
  // directory", whatever rights the test runs with.
  test_support::write_file(dir / "blocker", "a file where the cache root's parent should be");
  const struct {
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {{"--model-sources", " ; ;; "},
       "configure ZARN_MODEL_SOURCES as semicolon-separated model sources, e.g. "
       "hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M;mlx:hf:unsloth/Qwen3.6-27B-MLX-8bit;"
       "/models/Qwen3.6-35B-A3B-UD-Q4_K_M.gguf"},
      {{"--model-sources", "/nowhere/x.gguf"},
       "invalid model source '/nowhere/x.gguf': model path does not exist: /nowhere/x.gguf"},
      {{"--model-cache-root", (dir / "blocker" / "cache").string()},
       "failed to create managed model cache root at " + (dir / "blocker" / "cache").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::error_text([&] { from_config(defaults_in(dir, c.options)); }), c.error);
  }
}

// Follows one staged model from discovery to loss. The directory name under the cache root becomes
// the model id, and the size is taken from the file, 5 bytes here. Later steps change the entry's
// state in place, so their order matters.
TEST(RuntimeFromConfig, StagedModelsFromTheCacheRootAreServedAndReported) {
  test_support::TempDir dir;
  test_support::write_file(dir / "model-cache" / "llama-q8" / "llama-Q8_0.gguf", "12345");
  const LlamaCliRuntime runtime = from_config(defaults_in(dir));
  const auto reports = run_async(runtime.managed_inventory_reports());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].model, "llama-q8");
  EXPECT_EQ(reports[0].state, models::ManagedModelInventoryState::Staged);
  EXPECT_EQ(reports[0].cached_bytes, 5u);

  const ModelSource resolved = run_async(runtime.resolve_model_source("llama-q8"));
  EXPECT_EQ(resolved.descriptor(), "gguf:local:" + (dir / "model-cache" / "llama-q8" / "llama-Q8_0.gguf").string());
  EXPECT_EQ(test_support::error_text([&] { run_async(runtime.resolve_model_source("gemma")); }),
            "model 'gemma' is not configured or staged on this node");

  // A staged model whose file went away, or one that is being evicted, is not served.
  runtime.managed_state()->try_lock().value()->inventory.at("llama-q8").state =
      models::ManagedModelInventoryState::Evicting;
  // The file is still on disk at this point, so the refusal comes from the Evicting state alone.
  EXPECT_THROW(run_async(runtime.resolve_model_source("llama-q8")), Error);
  // A model in use stays resolvable, so further jobs can run on it while one is active.
  runtime.managed_state()->try_lock().value()->inventory.at("llama-q8").state = models::ManagedModelInventoryState::InUse;
  EXPECT_NO_THROW(run_async(runtime.resolve_model_source("llama-q8")));
  run_async(runtime.mark_model_state("llama-q8", models::ManagedModelInventoryState::Staged, true));
  EXPECT_EQ(run_async(runtime.managed_inventory_reports()).at(0).state, models::ManagedModelInventoryState::Staged);
  // The entry was put back to Staged just before, so the throw below shows that resolving also
  // looks at the disk and does not rely on the recorded state.
  std::filesystem::remove(dir / "model-cache" / "llama-q8" / "llama-Q8_0.gguf");
  EXPECT_THROW(run_async(runtime.resolve_model_source("llama-q8")), Error);
}

// Helpers are keyed by model path plus `:worker=N`. Releasing a path drops each helper of that
// model, here workers 0 and 1, and leaves the one of the other model, so 1 of 3 remains.
TEST(RuntimeFromConfig, ReleasingAStagedMlxModelStopsItsResidentHelpersOnly) {
  test_support::TempDir dir;
  const LlamaCliRuntime runtime = from_config(defaults_in(dir));
  const auto executor = test_support::test_runtime().executor();
  const auto helper = [&executor] {
    // A real child process that would outlast the test's steps, so a helper missing from the pool
    // was removed by the release and had not just ended by itself.
    return std::make_shared<backends::MlxWorkerProcess>(
        executor, async::ChildProcess::spawn(executor, {.program = "sleep", .args = {"30"}}, {}));
  };
  const std::filesystem::path evicted = dir / "model-cache" / "q" / "abc123";
  const std::filesystem::path kept = dir / "model-cache" / "r" / "def456";
  runtime.mlx_workers()->insert_worker(evicted.string() + ":worker=0", helper());
  runtime.mlx_workers()->insert_worker(evicted.string() + ":worker=1", helper());
  runtime.mlx_workers()->insert_worker(kept.string() + ":worker=0", helper());
  run_async(runtime.release_resident_model(model_cache::ModelRuntimeKind::Mlx, evicted));
  EXPECT_EQ(runtime.mlx_workers()->worker_count(), 1u);
  EXPECT_NE(runtime.mlx_workers()->find_worker(kept.string() + ":worker=0"), nullptr);
}

// Both files yield the id `coder`, one from its directory name and one from its file name. The
// resolved path tells which of them was chosen.
TEST(RuntimeFromConfig, ConfiguredSourcesWinOverAManagedCopyOfTheSameId) {
  test_support::TempDir dir;
  test_support::write_file(dir / "model-cache" / "coder" / "other.gguf", "x");
  test_support::write_file(dir / "models" / "coder.gguf", "x");
  const LlamaCliRuntime runtime = from_config(defaults_in(dir, {"--model-sources", (dir / "models" / "coder.gguf").string()}));
  const ModelSource resolved = run_async(runtime.resolve_model_source("coder"));
  EXPECT_EQ(std::get<model_cache::LocalModel>(resolved.location).path, dir / "models" / "coder.gguf");
}

// The prompt render cache takes the token cache's entry count but never goes below 128, so 100
// gives 128 and 5000 stays 5000. The token count cache keeps its number unchanged, even 0.
TEST(RuntimeFromConfig, OutOfRangeSettingsAreClamped) {
  const struct {
    std::size_t token_entries;
    std::size_t render_entries;
  } caches[] = {{0, 128}, {100, 128}, {5000, 5000}};
  for (const auto& c : caches) {
    config::Cli cli;
    cli.token_count_cache_entries = c.token_entries;
    const LlamaCliRuntime runtime = runtime_with(cli, {});
    EXPECT_EQ(runtime.token_count_cache()->try_lock().value()->capacity(), c.token_entries);
    EXPECT_EQ(runtime.prompt_render_cache()->try_lock().value()->capacity(), c.render_entries);
  }

  config::Cli cli;
  // Zero is raised to 1 for the output size and the worker count, so neither limit can shut out
  // all work.
  cli.max_completion_output_bytes = 0;
  cli.mlx_resident_worker_count = 0;
  // Surrounding whitespace, a newline included, is trimmed from the directory. A value of
  // whitespace alone counts as not set, as the last check shows.
  cli.llama_prompt_cache_dir = "  /var/cache/prompts \n";
  const LlamaCliRuntime runtime = runtime_with(cli, {});
  EXPECT_EQ(runtime.max_completion_output_bytes(), 1u);
  EXPECT_EQ(runtime.mlx_workers()->configured_worker_count(), 1u);
  EXPECT_EQ(runtime.mlx_workers()->effective_worker_limit(), 1u);
  EXPECT_EQ(runtime.llama_prompt_cache_dir(), "/var/cache/prompts");
  cli.llama_prompt_cache_dir = "   ";
  EXPECT_EQ(runtime_with(cli, {}).llama_prompt_cache_dir(), std::nullopt);
}

// Current llama.cpp releases dropped "--prompt-cache": with such a llama-cli the setting would
// fail every job that runs on it, so the agent refuses it when it starts. The check asks the tool
// only when the setting is given, and leaves a tool that does not run to the runtime check.
TEST(RuntimeFromConfig, APromptCacheDirectoryNeedsALlamaCliThatTakesTheFlag) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    const char* mode;  // of the stand-in llama-cli; none: a llama-cli that is not there
    bool cache_dir;
    const char* error;  // "": the runtime is built
    bool tool_asked;
  } cases[] = {
      {"refused", "no-prompt-cache", true,
       "llama_prompt_cache_dir is set, but {} refuses --prompt-cache (error: invalid argument: --prompt-cache); "
       "unset llama_prompt_cache_dir or use a llama-cli that accepts it",
       true},
      {"accepted", "answer", true, "", true},
      {"not set", "no-prompt-cache", false, "", false},
      {"no tool", nullptr, true, "", false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the recorded arguments belong to this case's startup only.
    std::optional<test_support::LlamaStandIn> tool;
    if (c.mode) tool.emplace("llama-cli", c.mode);
    // The path must stay the second element: the expected message below is filled in from
    // `options[1]`.
    std::vector<std::string> options{"--llama-cli-path", tool ? tool->program() : (dir / "no-llama-cli").string()};
    if (c.cache_dir) options.insert(options.end(), {"--llama-prompt-cache-dir", (dir / "prompts").string()});
    const std::string error = test_support::error_text([&] { from_config(defaults_in(dir, options)); });
    // `error_text` gives "no error" when nothing is thrown, which is what an empty expectation in
    // the table stands for.
    EXPECT_EQ(error, *c.error ? fmt::format(fmt::runtime(c.error), options[1]) : "no error") << c.name;
    if (tool) {
      // An empty argument record means the tool was not run, which is how the "not set" case shows
      // that the check costs nothing without the setting.
      EXPECT_EQ(!tool->argv().empty(), c.tool_asked) << c.name;
    }
  }
}

// Blank and non-UTF-8 values fall back to the default name. Other values are used exactly as they
// stand: the spaces around ` /opt/embed ` are kept, since whitespace is looked at only to decide
// whether the value is blank.
TEST(RuntimeFromConfig, EmbeddingToolPathComesFromItsVariableUnlessBlank) {
  const struct {
    std::optional<std::string> variable;
    std::string path;
  } cases[] = {{std::nullopt, "llama-embedding"}, {"   ", "llama-embedding"}, {" /opt/embed ", " /opt/embed "},
               {std::string("\xFF"), "llama-embedding"}};
  for (const auto& c : cases) {
    config::Environment::Variables variables;
    if (c.variable) variables["ZARN_LLAMA_EMBEDDING_PATH"] = *c.variable;
    const LlamaCliRuntime runtime(config::Cli{}, test_support::test_runtime().executor(), {},
                                  config::Environment::fixed(variables));
    EXPECT_EQ(runtime.llama_embedding_path(), c.path);
  }
}

// Server settings are passed through raw: a parallel count of 0 is not raised to 1 and the spaces
// in ` q8_0 ` stay.
TEST(RuntimeFromConfig, ServerSettingsAreTakenUnchangedAndSharedByClones) {
  test_support::TempDir dir;
  config::Cli cli = defaults_in(dir, {"--llama-server-parallel", "0", "--llama-cache-type-k", " q8_0 "});
  const LlamaCliRuntime runtime = from_config(cli);
  const backends::LlamaServerConfig& server = *runtime.llama_servers().config;
  EXPECT_EQ(server, backends::LlamaServerConfig::from_cli(cli));
  EXPECT_EQ(server.llama_server_parallel, 0u);
  EXPECT_EQ(server.llama_cache_type_k, " q8_0 ");
  EXPECT_EQ(server.llama_server_path, "llama-server");
  EXPECT_TRUE(runtime.llama_servers().enabled);

  const LlamaCliRuntime clone = runtime;  // NOLINT(performance-unnecessary-copy-initialization)
  // Equality here is of the shared handles and not of their contents, so a copied runtime uses the
  // same server and worker pools instead of starting its own.
  EXPECT_EQ(clone.llama_servers().config, runtime.llama_servers().config);
  EXPECT_EQ(clone.llama_servers().servers, runtime.llama_servers().servers);
  EXPECT_EQ(clone.mlx_workers(), runtime.mlx_workers());
  EXPECT_EQ(clone.telemetry_sampler(), runtime.telemetry_sampler());
}

// An entry cached through one copy is found through the other. Taking the action updates empties
// the shared list, so whichever copy asks first gets them and the second gets none.
TEST(RuntimeClone, SharesTheCachesAndTheManagedState) {
  const LlamaCliRuntime runtime = runtime_with(config::Cli{.token_count_cache_entries = 8}, {});
  const LlamaCliRuntime clone = runtime;  // NOLINT(performance-unnecessary-copy-initialization)
  runtime.token_count_cache()->try_lock().value()->insert("gguf:local:/m:abc:3", 42);
  EXPECT_EQ(clone.token_count_cache()->try_lock().value()->get("gguf:local:/m:abc:3"), 42u);

  runtime.managed_state()->try_lock().value()->updates.push_back({.action_id = Uuid::random_v4()});
  EXPECT_EQ(run_async(clone.take_model_action_updates()).size(), 1u);
  EXPECT_TRUE(run_async(runtime.take_model_action_updates()).empty());
}

TEST(ModelActions, UnmanagedNodesDropActionsQuietly) {
  config::Cli cli;
  // Any non-blank text will do, since the sources themselves are handed over as a table; being set
  // is what keeps managed mode off.
  cli.model_sources = "configured";
  const LlamaCliRuntime unmanaged = runtime_with(cli, kGgufOnly);
  test_support::LogCapture log;
  run_async(unmanaged.reconcile_model_actions({models::NodeModelAction{.action_id = Uuid::random_v4()}}));
  // The action is dropped without a worker or an error, and without a log line, so orders sent to
  // such a node leave no trace in its log.
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace zarn::runtime
