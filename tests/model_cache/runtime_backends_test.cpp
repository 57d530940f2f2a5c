#include <gtest/gtest.h>

#include "src/model_cache/cache_policy.hpp"
#include "src/model_cache/runtime_backends.hpp"
#include "src/model_cache/runtime_binaries.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/log_capture.hpp"

namespace zarn::model_cache {
namespace {

using config::Environment;

config::Cli tools(std::string cli_path, std::string tokenize_path) {
  config::Cli cli;
  cli.llama_cli_path = std::move(cli_path);
  cli.llama_tokenize_path = std::move(tokenize_path);
  return cli;
}

std::string check(const config::Cli& cli, const ModelSourceTable& sources, Environment::Variables env = {}) {
  return test_support::error_text([&] { ensure_required_runtime_backends(cli, sources, Environment::fixed(std::move(env))); });
}

TEST(RuntimeBackends, TheToolsTheModelsNeedMustRun) {
  const ModelSourceTable gguf{{"gemma", {ModelRuntimeKind::Gguf}}};
  EXPECT_EQ(check(tools("/bin/true", "/bin/true"), {}), "no error");
  EXPECT_EQ(check(tools("/bin/true", "/bin/true"), gguf), "no error");
  EXPECT_EQ(check(tools("/missing/cli", "/missing/tokenize"), {}),
            "no supported inference runtime is available. Install llama.cpp or mlx-lm, then restart the agent.");
  EXPECT_EQ(check(tools("/bin/true", "/bin/false"), gguf),
            "required llama runtime binaries are missing: llama-tokenize (/bin/false). Set ZARN_AUTO_SETUP_LLAMA=1 "
            "to auto-install llama.cpp with best-effort defaults.");
  EXPECT_TRUE(check(tools("/bin/true", "/bin/true"), {{"qwen-mlx", {ModelRuntimeKind::Mlx}}})
                  .starts_with("required MLX runtime is missing."));
}

TEST(RuntimeBackends, AllowedAutomaticSetupIsTriedAndItsErrorReturned) {
  test_support::LogCapture log;
  for (const Environment::Variables& env : {Environment::Variables{{"ZARN_AUTO_SETUP_LLAMA", "1"}},
                                            Environment::Variables{{"ZARN_SETUP_LLAMA", " Yes "}}}) {
    EXPECT_TRUE(check(tools("/missing/cli", "/bin/true"), {}, env).starts_with("automatic llama.cpp setup is not available"));
  }
  EXPECT_NE(log.text().find("info missing llama binaries; attempting automatic setup missing=\"[\\\"llama-cli (/missing/cli)\\\"]\""),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(llama_auto_setup_enabled(Environment::fixed({{"ZARN_AUTO_SETUP_LLAMA", "2"}})));
}

TEST(CachePolicyHint, LoggedOnlyWhenItAsksForSomething) {
  test_support::LogCapture log;
  log_cache_policy_hint(std::nullopt);
  log_cache_policy_hint(models::NodeModelCachePolicyHint{.preserve_recently_used = 3, .message = "keep"});
  EXPECT_EQ(log.text(), "");
  log_cache_policy_hint(models::NodeModelCachePolicyHint{.desired_model_ids = {"gemma"}, .max_cache_bytes = 1024});
  EXPECT_EQ(log.text(),
            "info received model cache policy hint desired_models=\"[\\\"gemma\\\"]\" protected_models=[] "
            "max_cache_bytes=1024 target_free_bytes=none preserve_recently_used=none\n");
}

}  // namespace
}  // namespace zarn::model_cache
