#include "src/model_cache/runtime_binaries.hpp"

#include <fmt/format.h>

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

}  // namespace zarn::model_cache
