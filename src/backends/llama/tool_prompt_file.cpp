/*
 * Writes a prompt and one line feed to a file in a private temporary directory, which the returned
 * object owns.
 */
#include "src/backends/llama/tool_prompt_file.hpp"

#include <string>

#include "src/paths/file_calls_off_thread.hpp"

namespace zarn::backends {

boost::asio::awaitable<ToolPromptFile> ToolPromptFile::written(std::string_view prompt) {
  // Copied before the first suspension, as prompt is only a view.
  std::string content(prompt);
  content += '\n';
  paths::PrivateTempDir dir =
      co_await paths::private_temp_dir_with_file("zarn-prompt-", std::string(kFileName), std::move(content));
  co_return ToolPromptFile(std::move(dir));
}

}  // namespace zarn::backends
