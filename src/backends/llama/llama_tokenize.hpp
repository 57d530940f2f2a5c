#pragma once
// Token counts from a GGUF model's own tokenizer: one `llama-tokenize` run per text, the text
// on its standard input.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/backends/llama/llama_args.hpp"

namespace zarn::backends {

// "--model" and `model`, then "--stdin", "--no-escape", "--show-count", "--ids", "--log-disable".
ArgList llama_tokenize_args(const std::filesystem::path& model);

// The count of the first line that, without leading white space, begins "Total number of
// tokens:": the trimmed text after its last ":", an optional "+" then decimal digits within 32
// bits. Throws `Error` "tokenizer output did not include a total token count", or "tokenizer
// count was not a valid integer" over what was wrong with the number.
std::uint32_t parse_token_count(std::string_view output);

// One run of `tokenize_path` on `model` with `text` on its standard input. The time limit covers
// the whole run, the writing of the text included, so a tokenizer that never reads cannot hold
// the job. Throws `Error`: "failed to spawn {program}", "failed to write tokenizer stdin for
// {model}", "failed while waiting for {program}" over the system's text; "{program} timed out
// after {s}s while counting tokens"; "{program} exited with status {Some(code)|None}: {stderr,
// else stdout}"; the errors of `parse_token_count`.
boost::asio::awaitable<std::uint32_t> count_tokens_with_model(std::string tokenize_path, std::filesystem::path model,
                                                              std::string text, std::chrono::seconds time_limit);

}  // namespace zarn::backends
