/*
 * Counts the tokens of a text by running a tokenizer program once as a child process and reading
 * the total from its standard output. count_tokens_with_model takes its arguments from
 * llama_tokenize_args and sends the text through standard input. It then rules out a failed run, a
 * time-out and a bad exit status, in that order, before parse_token_count reads the output. No
 * state is kept between calls.
 */
#include "src/backends/llama/llama_tokenize.hpp"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <system_error>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/async/task.hpp"
#include "src/backends/llama/tool_output.hpp"

namespace zarn::backends {

namespace {

constexpr std::string_view kTokenCountLabel = "Total number of tokens:";

// Where the run failed decides the message: starting the child throws std::system_error, writing
// its input boost's system_error, reading its output our own Error.
[[noreturn]] void rethrow_tokenizer_failure(const std::exception_ptr& failure, const std::string& program,
                                            const std::filesystem::path& model) {
  // An exception_ptr shows its type only when rethrown and caught; each handler wraps the original
  // failure, so the cause is kept under the new message.
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error&) {
    throw Error::wrap(failure, fmt::format("failed to spawn {}", program));
  } catch (const boost::system::system_error&) {
    throw Error::wrap(failure, fmt::format("failed to write tokenizer stdin for {}", model.string()));
  } catch (...) {
    throw Error::wrap(failure, fmt::format("failed while waiting for {}", program));
  }
}

}  // namespace

ArgList llama_tokenize_args(const std::filesystem::path& model) {
  return {"--model", model.string(), "--stdin", "--no-escape", "--show-count", "--ids", "--log-disable"};
}

std::uint32_t parse_token_count(std::string_view output) {
  for (const std::string_view raw_line : text::split_lines(output)) {
    const std::string_view line = text::trim_start(raw_line);
    if (!line.starts_with(kTokenCountLabel)) continue;
    // The label itself ends in a colon, so rfind always finds one here: "Total number of tokens:
    // 42" leaves " 42", trimmed to "42".
    const std::string_view value = text::trim(line.substr(line.rfind(':') + 1));
    // The upper bound makes the narrowing cast below lossless: 4294967295 is accepted, 4294967296
    // is refused.
    const std::optional<std::uint64_t> count = text::parse_unsigned(value, 0xFFFFFFFFu);
    if (!count) {
      throw Error::wrap(std::make_exception_ptr(Error(fmt::format("'{}' is not an unsigned 32-bit number", value))),
                        "tokenizer count was not a valid integer");
    }
    return static_cast<std::uint32_t>(*count);
  }
  throw Error("tokenizer output did not include a total token count");
}

boost::asio::awaitable<std::uint32_t> count_tokens_with_model(std::string tokenize_path, std::filesystem::path model,
                                                              std::string text, std::chrono::seconds time_limit) {
  // tokenize_path is copied rather than moved, because the error messages below still name it.
  async::Command command{.program = tokenize_path, .args = llama_tokenize_args(model)};
  async::RunOptions options;
  options.stdin_data = std::move(text);
  options.time_limit = time_limit;
  async::Settled<async::ProcessOutput> run =
      co_await async::settled(async::run(std::move(command), std::move(options)));
  if (const std::exception_ptr failure = run.failure) {
    // Comes first so that a cancelled task ends as cancelled instead of being reported as a
    // tokenizer failure.
    co_await async::throw_if_cancelled();
    rethrow_tokenizer_failure(failure, tokenize_path, model);
  }
  const async::ProcessOutput& output = *run.value;
  // Checked before the exit status, so a run that hit the limit is reported as a time-out however
  // its process ended.
  if (output.timed_out) {
    throw Error(fmt::format("{} timed out after {}s while counting tokens", tokenize_path, time_limit.count()));
  }
  if (!output.status.success()) {
    throw Error(fmt::format("{} exited with status {}: {}", tokenize_path, exit_code_text(output.status),
                            tool_failure_output(output.stderr_output.bytes, output.stdout_output.bytes)));
  }
  co_return parse_token_count(json::utf8::to_valid_lossy(output.stdout_output.bytes));
}

}  // namespace zarn::backends
