#include "src/model_cache/runtime_binaries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "src/config/logging.hpp"
#include "src/config/process.hpp"

namespace zarn::model_cache {

std::vector<std::string> missing_llama_runtime_binaries(const config::Cli& cli) {
  std::vector<std::string> missing;
  if (!config::command_works(cli.llama_cli_path)) missing.push_back(fmt::format("llama-cli ({})", cli.llama_cli_path));
  if (!config::command_works(cli.llama_tokenize_path)) {
    missing.push_back(fmt::format("llama-tokenize ({})", cli.llama_tokenize_path));
  }
  return missing;
}

bool llama_auto_setup_enabled(const config::Environment& env) {
  return config::is_truthy_env_var("ZARN_AUTO_SETUP_LLAMA", env) || config::is_truthy_env_var("ZARN_SETUP_LLAMA", env);
}

void setup_llama_cpp() {
  throw Error("automatic llama.cpp setup is not available in this build. Install llama.cpp manually and restart.");
}

void ensure_llama_runtime_binaries(const config::Cli& cli, const config::Environment& env) {
  const std::vector<std::string> missing = missing_llama_runtime_binaries(cli);
  if (missing.empty()) return;
  if (!llama_auto_setup_enabled(env)) {
    throw Error(fmt::format(
        "required llama runtime binaries are missing: {}. Set ZARN_AUTO_SETUP_LLAMA=1 to auto-install llama.cpp "
        "with best-effort defaults.",
        fmt::join(missing, ", ")));
  }
  spdlog::info(config::log_line("missing llama binaries; attempting automatic setup", {{"missing", config::log_list(missing)}}));
  setup_llama_cpp();
  const std::vector<std::string> still_missing = missing_llama_runtime_binaries(cli);
  if (!still_missing.empty()) {
    throw Error(fmt::format("llama.cpp setup completed, but these binaries are still missing: {}. Install manually and restart.",
                            fmt::join(still_missing, ", ")));
  }
  spdlog::info("llama runtime binaries are now available");
}

}  // namespace zarn::model_cache
