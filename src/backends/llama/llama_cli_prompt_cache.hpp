#pragma once
// Whether the configured `llama-cli` takes the prompt-cache flags that `llama_prompt_cache_dir`
// adds to every run: current llama.cpp releases dropped them, and with such a tool the setting
// would fail every job that runs on it rather than the agent's start.

#include <chrono>
#include <filesystem>
#include <string>

namespace zarn::backends {

// Asks `llama_cli_path` to parse "--prompt-cache" (and "--prompt-cache-all" with `cache_all`)
// before "--help". Throws `Error` "llama_prompt_cache_dir is set, but {program} refuses
// --prompt-cache ({the tool's words}); unset llama_prompt_cache_dir or use a llama-cli that
// accepts it" when it refuses them. A tool that does not run at all, or does not answer within
// `time_limit`, is left to the runtime check, which names it. Blocking.
void ensure_llama_cli_takes_prompt_cache(const std::string& llama_cli_path, const std::filesystem::path& cache_dir,
                                         bool cache_all,
                                         std::chrono::milliseconds time_limit = std::chrono::seconds(30));

}  // namespace zarn::backends
