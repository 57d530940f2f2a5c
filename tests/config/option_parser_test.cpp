#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <limits>

#include "src/config/option_parser.hpp"
#include "src/config/option_table.hpp"

namespace zarn::config {
namespace {

using Env = Environment::Variables;

Cli parse(std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), "zarn-agent");
  return parse_cli(args, Environment::fixed(std::move(env)));
}

// How a parse that must not return ends.
CliExit parse_exit(std::vector<std::string> args, Env env = {}) {
  try {
    parse(std::move(args), std::move(env));
  } catch (const CliExit& exit) {
    return exit;
  }
  ADD_FAILURE() << "the parse returned";
  return CliExit(-1, "");
}

// The first line of a rejection, which names the option and the value.
std::string rejection(std::vector<std::string> args, Env env = {}) {
  const CliExit exit = parse_exit(std::move(args), std::move(env));
  EXPECT_EQ(exit.status(), 2);
  EXPECT_FALSE(exit.to_stdout());
  return exit.output().substr(0, exit.output().find('\n'));
}

TEST(OptionTable, HasEveryOptionOnceWithDerivedNames) {
  const auto table = option_table();
  ASSERT_EQ(table.size(), 83u);
  std::set<std::string_view> ids;
  for (const auto& row : table) EXPECT_TRUE(ids.insert(row.id).second) << row.id;
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& s) { return s.env_file; }), 26);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& s) { return s.is_flag(); }), 14);
  EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& s) { return !s.default_text; }), 22);
  const auto* row = find_option_by_long_name("control-plane-failure-base-delay-secs");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->variable(), "ZARN_CONTROL_PLANE_FAILURE_BASE_DELAY_SECS");
  EXPECT_EQ(row->usage(), "--control-plane-failure-base-delay-secs <CONTROL_PLANE_FAILURE_BASE_DELAY_SECS>");
  EXPECT_EQ(find_option_by_long_name("control_plane_failure_base_delay_secs"), nullptr);
}

TEST(OptionParser, NoArgumentsAndNoVariablesGiveTheBuiltInDefaults) {
  const Cli expected{
      .api_base_url = "",
      .node_name = "local-mac-node",
      .wallet_address = "",
      .build_channel = "custom",
      .model_sources = "",
      .managed_models = false,
      .ephemeral_registration = false,
      .model_cache_max_bytes = 0,
      .model_cache_min_free_bytes = 0,
      .ram_gb = 16,
      .max_concurrent_jobs = 1,
      .heartbeat_interval_secs = 10,
      .progress_interval_secs = 3,
      .progress_update_min_interval_ms = 250,
      .progress_telemetry_cache_secs = 3,
      .poll_interval_secs = 2,
      .claim_long_poll_timeout_secs = 20,
      .control_plane_failure_base_delay_secs = 2,
      .control_plane_failure_max_delay_secs = 30,
      .control_plane_discovery_interval_secs = 60,
      .api_request_timeout_secs = 45,
      .api_insecure_skip_verify = false,
      .job_report_max_attempts = 5,
      .job_report_retry_base_delay_secs = 2,
      .job_report_retry_max_delay_secs = 20,
      .max_completion_output_bytes = 262144,
      .max_failure_error_bytes = 16384,
      .node_secret_rotate_interval_secs = 21600,
      .performance_score = 1.0f,
      .llama_cli_path = "llama-cli",
      .llama_server_path = "llama-server",
      .llama_resident_server = true,
      .llama_server_cont_batching = true,
      .llama_server_parallel = 2,
      .llama_server_cache_prompt = true,
      .llama_flash_attn = true,
      .llama_auto_draft_model = true,
      .llama_prompt_cache_all = true,
      .llama_tokenize_path = "llama-tokenize",
      .mlx_python_path = "python3",
      .mlx_resident_worker = true,
      .mlx_resident_worker_count = 1,
      .token_count_cache_entries = 4096,
      .context_size = 32768,
      .adaptive_context = true,
      .min_context_size = 2048,
      .inference_timeout_secs = 300,
      .shutdown_grace_secs = 30,
      .shutdown_cancel_grace_secs = 15,
      .doctor = false,
      .openclaw_runtime_host_enabled = false,
      .openclaw_runtime_root = "/var/lib/zarn-agent/openclaw",
      .openclaw_image = "",
      .openclaw_max_runtimes = 16,
      .openclaw_memory_mb = 4096,
      .openclaw_cpus = "2",
      .openclaw_pids_limit = 512,
      .openclaw_idle_ttl_secs = 86400,
      .openclaw_network_profile = "package_web",
      .openclaw_require_encrypted_root = true,
      .openclaw_podman_path = "podman",
  };
  EXPECT_EQ(parse({}), expected);  // every optional field left absent, too
}

TEST(OptionParser, FlagWinsOverVariableWhichWinsOverDefault) {
  EXPECT_EQ(parse({"--node-name", "flag"}, {{"ZARN_NODE_NAME", "variable"}}).node_name, "flag");
  EXPECT_EQ(parse({"--node-name=flag"}, {{"ZARN_NODE_NAME", "variable"}}).node_name, "flag");
  EXPECT_EQ(parse({}, {{"ZARN_NODE_NAME", "variable"}}).node_name, "variable");
  EXPECT_EQ(parse({}, {{"ZARN_NODE_NAME", ""}}).node_name, "");  // an empty variable is a value
  EXPECT_EQ(parse({"--node-name="}).node_name, "");
  // The variable of an option given as a flag is not even checked.
  EXPECT_EQ(parse({"--ram-gb", "8"}, {{"ZARN_RAM_GB", "eight"}}).ram_gb, 8);
  EXPECT_EQ(parse({}, {{"ZARN_STATUS_FILE", "/s.json"}}).status_file, "/s.json");
  EXPECT_EQ(parse({}, {{"ZARN_THREADS", "+12"}}).threads, 12);
}

TEST(OptionParser, ReadsValuesByType) {
  EXPECT_EQ(parse({"--ram-gb", "65535"}).ram_gb, 65535);
  EXPECT_EQ(parse({"--ram-gb", "+007"}).ram_gb, 7);
  EXPECT_EQ(parse({"--max-concurrent-jobs", "0"}).max_concurrent_jobs, 0);
  EXPECT_EQ(parse({"--context-size", "4294967295"}).context_size, 4294967295u);
  EXPECT_EQ(parse({"--model-cache-max-bytes", "18446744073709551615"}).model_cache_max_bytes, UINT64_MAX);
  EXPECT_EQ(parse({"--llama-batch-size=512"}).llama_batch_size, 512u);
  EXPECT_EQ(parse({"--performance-score", "0.25"}).performance_score, 0.25f);
  EXPECT_EQ(parse({"--performance-score=-1.5e1"}).performance_score, -15.0f);
  EXPECT_EQ(parse({"--performance-score", ".5"}).performance_score, 0.5f);
  EXPECT_EQ(parse({"--performance-score", "1."}).performance_score, 1.0f);
  EXPECT_EQ(parse({"--performance-score", "1e40"}).performance_score, std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse({"--performance-score=-Infinity"}).performance_score, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(parse({"--performance-score", "NaN"}).performance_score));
  EXPECT_EQ(parse({"--gpu-layers", " All "}).gpu_layers, " All ");  // text is taken as given
}

TEST(OptionParser, RejectsValuesThatDoNotRead) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  const Case cases[] = {
      {{"--ram-gb", "65536"}, {}, "error: invalid value '65536' for '--ram-gb <RAM_GB>': expected a whole number from 0 to 65535"},
      {{"--ram-gb=-1"}, {}, "error: invalid value '-1' for '--ram-gb <RAM_GB>': expected a whole number from 0 to 65535"},
      {{"--ram-gb", "0x10"}, {}, "error: invalid value '0x10' for '--ram-gb <RAM_GB>': expected a whole number from 0 to 65535"},
      {{"--ram-gb="}, {}, "error: invalid value '' for '--ram-gb <RAM_GB>': expected a whole number from 0 to 65535"},
      {{}, {{"ZARN_CONTEXT_SIZE", ""}}, "error: invalid value '' for '--context-size <CONTEXT_SIZE>': expected a whole number from 0 to 4294967295"},
      {{}, {{"ZARN_RAM_GB", " 8"}}, "error: invalid value ' 8' for '--ram-gb <RAM_GB>': expected a whole number from 0 to 65535"},
      {{"--performance-score", "0x1p3"}, {}, "error: invalid value '0x1p3' for '--performance-score <PERFORMANCE_SCORE>': expected a floating-point number"},
      {{"--performance-score=1e"}, {}, "error: invalid value '1e' for '--performance-score <PERFORMANCE_SCORE>': expected a floating-point number"},
      {{"--performance-score=nan(1)"}, {}, "error: invalid value 'nan(1)' for '--performance-score <PERFORMANCE_SCORE>': expected a floating-point number"},
      {{"--node-name", "a\xFF"}, {}, "error: invalid value 'a\xEF\xBF\xBD' for '--node-name <NODE_NAME>': invalid UTF-8"},
      {{}, {{"ZARN_NODE_NAME", "\xC3"}}, "error: invalid value '\xEF\xBF\xBD' for '--node-name <NODE_NAME>': invalid UTF-8"},
      // A secret stays hidden even in a rejection.
      {{"--stake-proof", "secret\xFF"}, {}, "error: invalid value '[redacted]' for '--stake-proof <STAKE_PROOF>': invalid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(c.args, c.env), c.message) << c.message;
}

TEST(OptionParser, FlagsTakeNoValueAndTheirVariableMustReadTrueOrFalse) {
  EXPECT_TRUE(parse({"--managed-models"}).managed_models);
  EXPECT_TRUE(parse({}, {{"ZARN_MANAGED_MODELS", "true"}}).managed_models);
  EXPECT_FALSE(parse({}, {{"ZARN_LLAMA_RESIDENT_SERVER", "false"}}).llama_resident_server);
  // A true-default flag can only be switched off through its variable; the flag hides it.
  EXPECT_TRUE(parse({"--llama-resident-server"}, {{"ZARN_LLAMA_RESIDENT_SERVER", "false"}}).llama_resident_server);
  EXPECT_TRUE(parse({"--managed-models"}, {{"ZARN_MANAGED_MODELS", "bogus"}}).managed_models);

  for (const char* value : {"1", "yes", "TRUE", "", " true"}) {
    EXPECT_EQ(rejection({}, {{"ZARN_MANAGED_MODELS", value}}),
              fmt::format("error: invalid value '{}' for '--managed-models': expected true or false", value));
  }
  EXPECT_EQ(rejection({"--managed-models=true"}),
            "error: unexpected value 'true' for '--managed-models' found; no more were expected");
}

TEST(OptionParser, RejectsArgumentListsOutsideTheTable) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--node-name", "a", "--node-name=b"}, "error: the argument '--node-name <NODE_NAME>' cannot be used multiple times"},
      {{"--doctor", "--doctor"}, "error: the argument '--doctor' cannot be used multiple times"},
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"RUN"}, "error: unexpected argument 'RUN' found"},
      {{"support_bundle"}, "error: unexpected argument 'support_bundle' found"},
      {{"--Node-Name", "x"}, "error: unexpected argument '--Node-Name' found"},
      {{"--node"}, "error: unexpected argument '--node' found"},
      {{"--bogus=1"}, "error: unexpected argument '--bogus' found"},
      {{"--agent-env-file", "x"}, "error: unexpected argument '--agent-env-file' found"},
      {{"--"}, "error: unexpected argument '--' found"},
      {{"--help=yes"}, "error: unexpected value 'yes' for '--help' found; no more were expected"},
      {{"--node-name"}, "error: a value is required for '--node-name <NODE_NAME>' but none was supplied"},
      {{"--ram-gb", "-1"}, "error: a value is required for '--ram-gb <RAM_GB>' but none was supplied"},
      {{"--node-name", "--doctor"}, "error: a value is required for '--node-name <NODE_NAME>' but none was supplied"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(c.args), c.message) << c.message;
}

TEST(OptionParser, RejectionCarriesUsageLineAndHint) {
  EXPECT_EQ(parse_exit({"--ram-gb", "-1"}).output(),
            "error: a value is required for '--ram-gb <RAM_GB>' but none was supplied\n"
            "\n"
            "  tip: to pass '-1' as a value, use '--ram-gb=-1'\n"
            "\n"
            "Usage: zarn-agent [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(OptionParser, ArgumentsAreReadLeftToRightThenVariables) {
  // The first problem in the list wins; a help request after it is never reached.
  EXPECT_EQ(rejection({"--bogus", "--help"}), "error: unexpected argument '--bogus' found");
  EXPECT_EQ(parse_exit({"--help", "--bogus"}).status(), 0);
  // Help comes before any variable is read.
  EXPECT_EQ(parse_exit({"-h"}, {{"ZARN_RAM_GB", "x"}}).status(), 0);
}

TEST(OptionParser, HelpListsEveryOptionWithVariableAndDefault) {
  const CliExit exit = parse_exit({"--help"}, {{"ZARN_NODE_NAME", "edge-7"}, {"ZARN_STAKE_PROOF", "s3cret"}});
  ASSERT_EQ(exit.status(), 0);
  ASSERT_TRUE(exit.to_stdout());
  const std::string& help = exit.output();
  EXPECT_TRUE(help.starts_with("ZARN agent for registering a node and executing local inference jobs.\n\n"
                               "Usage: zarn-agent [OPTIONS]\n\nOptions:\n"));
  EXPECT_NE(help.find("      --node-name <NODE_NAME>\n          [env: ZARN_NODE_NAME=edge-7]\n"
                      "          [default: local-mac-node]\n\n"),
            std::string::npos);
  EXPECT_NE(help.find("          [env: ZARN_API_BASE_URL=]\n\n      --node-name"), std::string::npos)
      << "api_base_url shows no default";
  EXPECT_NE(help.find("defaulting to https://"), std::string::npos);
  EXPECT_NE(help.find("      --model-sources <MODEL_SOURCES>\n"), std::string::npos);
  EXPECT_NE(help.find("          [env: ZARN_MODEL_SOURCES=]\n          [default: ]\n"), std::string::npos);
  EXPECT_NE(help.find("      --managed-models\n          [env: ZARN_MANAGED_MODELS=]\n\n"), std::string::npos);
  EXPECT_NE(help.find("      --llama-flash-attn\n          Pass llama.cpp flash-attention flags where supported.\n\n"
                      "          [env: ZARN_LLAMA_FLASH_ATTN=]\n\n"),
            std::string::npos);
  EXPECT_NE(help.find("      --performance-score <PERFORMANCE_SCORE>\n          [env: ZARN_PERFORMANCE_SCORE=]\n"
                      "          [default: 1]\n"),
            std::string::npos);
  EXPECT_NE(help.find("[env: ZARN_STAKE_PROOF=[redacted]]"), std::string::npos);
  EXPECT_EQ(help.find("s3cret"), std::string::npos);
  EXPECT_TRUE(help.ends_with("      --enrollment-key-file <ENROLLMENT_KEY_FILE>\n          [env: ZARN_ENROLLMENT_KEY_FILE=]\n\n"
                             "  -h, --help\n          Print help\n"));

  // Entries follow the table's order.
  std::size_t last = 0;
  for (const auto& row : option_table()) {
    const auto at = help.find("      " + row.usage() + "\n");
    ASSERT_NE(at, std::string::npos) << row.id;
    EXPECT_GT(at, last) << row.id;
    last = at;
  }
}

}  // namespace
}  // namespace zarn::config
