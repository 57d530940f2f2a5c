/*
 * Runs the embedded Python program as a short-lived child process and turns its exit status and
 * output into a value or an `Error`. The async path builds a command, awaits the run, then checks
 * for failure, timeout, exit status and JSON in that order; token counting is that path plus a
 * check of the reply. The availability test is separate: it blocks its thread and reduces every
 * standard exception from the probe run to false.
 */
#include "src/backends/mlx/mlx_helper.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "core/error/error.hpp"
#include "src/async/process_run.hpp"
#include "src/async/task.hpp"
#include "src/async/time.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/config/process.hpp"

namespace zarn::backends {

// The included file must expand to an expression that can initialise a string_view.
const std::string_view MLX_HELPER_SCRIPT =
#include "zarn/mlx_helper_script.inc"
    ;

namespace {

// Starting the child throws std::system_error, writing its input boost's system_error, reading
// its output our own Error.
[[noreturn]] void rethrow_mlx_helper_failure(const std::exception_ptr& failure, const std::string& python) {
  // Rethrowing is how the type held by an exception_ptr is found. The pointer must not be null,
  // and the catch-all has to stay last.
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error&) {
    throw Error::wrap(failure, fmt::format("failed to spawn MLX helper via {}", python));
  } catch (const boost::system::system_error&) {
    throw Error::wrap(failure, "failed to write MLX helper stdin");
  } catch (...) {
    throw Error::wrap(failure, "failed while waiting for MLX helper");
  }
}

}  // namespace

async::Command mlx_helper_command(const std::string& python, std::string_view subcommand,
                                  std::vector<std::string> options) {
  // Python hands whatever follows the "-c" program to that program as its own arguments, so the
  // subcommand comes right after the script and the options follow it.
  async::Command command{.program = python, .args = {"-c", std::string(MLX_HELPER_SCRIPT), std::string(subcommand)}};
  for (auto& option : options) command.args.push_back(std::move(option));
  return command;
}

boost::asio::awaitable<json::DynamicValue> invoke_mlx_helper_json(std::string python, std::string subcommand,
                                                              std::string model, std::optional<std::string> input,
                                                              std::uint64_t time_limit_secs) {
  async::RunOptions options;
  // Without input the helper still sees its standard input end at once.
  options.stdin_data = input ? std::move(*input) : std::string();
  // A huge number of seconds is clamped rather than overflowing the duration.
  options.time_limit = async::saturating_seconds(time_limit_secs);
  // Built outside the awaited expression: g++ 12 rejects a braced list of literals in there.
  std::vector<std::string> model_options{"--model", std::move(model)};
  async::Command command = mlx_helper_command(python, subcommand, std::move(model_options));
  // The failure is taken as a value because co_await is not allowed inside a catch block, and the
  // cancellation check below has to be awaited.
  async::Settled<async::ProcessOutput> run =
      co_await async::settled(async::run(std::move(command), std::move(options)));
  if (const std::exception_ptr failure = run.failure) {
    // Cancellation is checked first, so that a cancelled caller does not get its own cancellation
    // reported as a helper failure.
    co_await async::throw_if_cancelled();
    rethrow_mlx_helper_failure(failure, python);
  }
  const async::ProcessOutput& output = *run.value;
  // Tested before the exit status, so that a run cut off by the limit is reported as a timeout and
  // not by the status it ended with.
  if (output.timed_out) throw Error(fmt::format("MLX helper timed out after {}s", time_limit_secs));
  if (!output.status.success()) {
    throw Error(fmt::format("MLX helper exited with status {}: {}", exit_code_text(output.status),
                            tool_failure_output(output.stderr_output.bytes, output.stdout_output.bytes)));
  }
  nlohmann::json value;
  try {
    // The whole output must be one JSON value: empty output, or extra text after the value, ends
    // in the invalid JSON error.
    value = nlohmann::json::parse(decoded_trimmed(output.stdout_output.bytes));
  } catch (const nlohmann::json::exception&) {
    throw Error::wrap(std::current_exception(), "MLX helper returned invalid JSON");
  }
  co_return json::DynamicValue(std::move(value));
}

std::uint32_t parse_mlx_token_count(const nlohmann::json& reply) {
  const auto count = reply.is_object() ? reply.find("count") : reply.end();
  // The parser keeps non-negative integers unsigned; negative ones and fractions are not.
  if (count == reply.end() || !count->is_number_unsigned()) {
    throw Error("MLX helper token count response did not include a valid count");
  }
  // A count of 4294967301, which is 2^32 + 5, comes back as 5.
  return static_cast<std::uint32_t>(count->get<std::uint64_t>() & std::numeric_limits<std::uint32_t>::max());
}

boost::asio::awaitable<std::uint32_t> count_tokens_with_mlx_source(std::string python, std::string model,
                                                                   std::string text, std::uint64_t time_limit_secs) {
  const json::DynamicValue reply = co_await invoke_mlx_helper_json(std::move(python), "count_tokens", std::move(model),
                                                               std::move(text), time_limit_secs);
  co_return parse_mlx_token_count(reply.get());
}

bool mlx_runtime_is_available(const std::string& python, std::optional<std::chrono::milliseconds> time_limit) {
  // The plain interpreter check goes first, so the probe is not started when it fails. Each step
  // has its own limit, so 500 ms can block the caller for about a second in total.
  const bool runs = time_limit ? config::command_works_within(python, *time_limit) : config::command_works(python);
  if (!runs) return false;
  async::RunOptions options;
  // The probe's answer is its exit status, so neither output stream is kept.
  options.stdout_handling = async::DiscardOutput{};
  options.stderr_handling = async::DiscardOutput{};
  options.time_limit = time_limit;
  try {
    const async::ProcessOutput probe = async::run_blocking(mlx_helper_command(python, "probe", {}), std::move(options));
    return !probe.timed_out && probe.status.success();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zarn::backends
