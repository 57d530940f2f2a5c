#pragma once
// What the llama.cpp tools themselves make of a text, for tests that hold the agent's reports on
// the real tools against it. Each runs the tool (two threads, no time limit) and records a test
// failure when it does not exit successfully.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zarn::test_support {

// What llama-completion (in `bin`) writes for `prompt` on `model` with greedy sampling and a
// 2048-token context, the prompt not echoed, without the line feeds it ends its output with (the
// agent reports cleaned text).
std::string greedy_llama_completion(const std::filesystem::path& bin, const std::filesystem::path& model,
                                    const std::string& prompt, std::uint32_t max_tokens);

// The number of tokens llama-tokenize (in `bin`) finds in `text` under `model`'s vocabulary.
std::size_t llama_token_count(const std::filesystem::path& bin, const std::filesystem::path& model,
                              const std::string& text);

}  // namespace zarn::test_support
