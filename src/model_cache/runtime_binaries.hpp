#pragma once
// Whether the llama.cpp tools the configuration names can run on this host.

#include <string>
#include <vector>

#include "src/config/cli.hpp"

namespace zarn::model_cache {

// "llama-cli ({})" and then "llama-tokenize ({})", each with the configured command, for the
// tools that do not run (`command_works`); empty when both run. Blocking: it runs each tool
// once and waits, so call it off the async threads.
std::vector<std::string> missing_llama_runtime_binaries(const config::Cli& cli);

}  // namespace zarn::model_cache
