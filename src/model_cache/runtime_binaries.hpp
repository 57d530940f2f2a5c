#pragma once
// Whether the llama.cpp tools the configuration names can run on this host, and getting them
// there: the automatic set-up the operator may allow through the environment.

#include <string>
#include <vector>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"

namespace zarn::model_cache {

// "llama-cli ({})" and then "llama-tokenize ({})", each with the configured command, for the
// tools that do not run (`command_works`); empty when both run. Blocking: it runs each tool
// once and waits, so call it off the async threads.
std::vector<std::string> missing_llama_runtime_binaries(const config::Cli& cli);

// Whether ZARN_AUTO_SETUP_LLAMA, or else ZARN_SETUP_LLAMA, reads "1", "on", "yes" or "true".
bool llama_auto_setup_enabled(const config::Environment& env = config::Environment::process());

// Installs llama.cpp with the host's package manager. This build cannot install it yet and
// always fails, naming the manual way. Blocking.
void setup_llama_cpp();

// Succeeds when both tools run. Otherwise, with the automatic set-up allowed, runs
// setup_llama_cpp (its error is thrown) and checks again; without it, throws "required llama
// runtime binaries are missing: {list}. Set ZARN_AUTO_SETUP_LLAMA=1 to auto-install llama.cpp
// with best-effort defaults.". Blocking.
void ensure_llama_runtime_binaries(const config::Cli& cli,
                                   const config::Environment& env = config::Environment::process());

}  // namespace zarn::model_cache
