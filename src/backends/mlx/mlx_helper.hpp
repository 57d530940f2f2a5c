#pragma once
// The agent's MLX helper: a Python program carried in the executable and run with "-c" by the
// configured interpreter, never written to disk. One-shot runs (probe, warm-up, token count)
// live here; resident "serve" helpers and per-request generation are the MLX worker's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/dynamic.hpp"

#include "src/async/process.hpp"

namespace zarn::backends {

// The whole helper program (see mlx_helper.py beside this header).
extern const std::string_view MLX_HELPER_SCRIPT;

// `python` with "-c", the helper program, `subcommand` and `options`: no shell in between.
async::Command mlx_helper_command(const std::string& python, std::string_view subcommand,
                                  std::vector<std::string> options);

// One helper run of `subcommand` with "--model" `model`, `input` (when given) on its standard
// input, and one JSON value read from its standard output. The time limit covers the whole run,
// the writing of the input included, so a helper that never reads cannot hold its caller.
// Throws `Error`: "failed to spawn MLX helper via {python}", "failed to write MLX helper stdin",
// "failed while waiting for MLX helper" over the system's text; "MLX helper timed out after
// {s}s"; "MLX helper exited with status {Some(code)|None}: {stderr, else stdout}"; "MLX helper
// returned invalid JSON" over the parser's text.
boost::asio::awaitable<json::DynamicValue> invoke_mlx_helper_json(std::string python, std::string subcommand,
                                                              std::string model, std::optional<std::string> input,
                                                              std::uint64_t time_limit_secs);

// The count of a "count_tokens" reply: a non-negative JSON integer under "count", its low 32
// bits kept. Throws `Error` "MLX helper token count response did not include a valid count".
std::uint32_t parse_mlx_token_count(const nlohmann::json& reply);

// The number of tokens of `text` under `model`'s tokenizer: one "count_tokens" run. Throws
// the errors of `invoke_mlx_helper_json` and `parse_mlx_token_count`.
boost::asio::awaitable<std::uint32_t> count_tokens_with_mlx_source(std::string python, std::string model,
                                                                   std::string text, std::uint64_t time_limit_secs);

// Whether `python` runs and the helper's "probe" passes (a new enough interpreter and mlx_lm,
// with transformers importable). Blocking: for start-up checks and backend listings only, off
// the io threads. With `time_limit`, the "--help" run and the probe each get that long, and one
// that passes it counts as not available.
bool mlx_runtime_is_available(const std::string& python,
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace zarn::backends
