#include "src/backends/llama/llama_cli_prompt_cache.hpp"

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/backends/llama/tool_output.hpp"
#include "src/config/process.hpp"

namespace zarn::backends {

namespace {

// Enough for the tool's complaint; its usage text may follow.
constexpr std::size_t kShownRefusalBytes = 2000;

}  // namespace

void ensure_llama_cli_takes_prompt_cache(const std::string& llama_cli_path, const std::filesystem::path& cache_dir,
                                         bool cache_all, std::chrono::milliseconds time_limit) {
  if (!config::command_works_within(llama_cli_path, time_limit)) return;
  // The flags come first, so that the tool meets them before "--help" ends its parsing; the file
  // is only named, never opened.
  async::Command command{.program = llama_cli_path, .args = {"--prompt-cache", (cache_dir / "probe.cache").string()}};
  if (cache_all) command.args.emplace_back("--prompt-cache-all");
  command.args.emplace_back("--help");
  async::RunOptions options{.stdout_handling = async::CaptureOutput{64 * 1024},
                            .stderr_handling = async::CaptureOutput{64 * 1024},
                            .time_limit = time_limit};
  std::optional<async::ProcessOutput> probe;
  try {
    probe.emplace(async::run_blocking(std::move(command), std::move(options)));
  } catch (const std::exception&) {
    return;
  }
  if (probe->timed_out || probe->status.success()) return;
  const std::string words = tool_failure_output(probe->stderr_output.bytes, probe->stdout_output.bytes);
  throw Error(fmt::format(
      "llama_prompt_cache_dir is set, but {} refuses --prompt-cache ({}); unset llama_prompt_cache_dir or use a "
      "llama-cli that accepts it",
      llama_cli_path, text::truncate_text_bytes(words, kShownRefusalBytes)));
}

}  // namespace zarn::backends
