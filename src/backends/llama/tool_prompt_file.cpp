#include "src/backends/llama/tool_prompt_file.hpp"

#include <string>

#include "src/async/offload.hpp"

namespace zarn::backends {

ToolPromptFile ToolPromptFile::write(std::string_view prompt) {
  paths::PrivateTempDir dir = paths::PrivateTempDir::create("zarn-prompt-");
  std::string content(prompt);
  content += '\n';
  std::filesystem::path path = dir.write_file("prompt.txt", content);
  return ToolPromptFile(std::move(dir), std::move(path));
}

boost::asio::awaitable<ToolPromptFile> ToolPromptFile::written(std::string_view prompt) {
  auto write_file = [prompt] { return write(prompt); };
  co_return co_await async::offload_if_pooled(std::move(write_file));
}

}  // namespace zarn::backends
