#include "src/backends/llama/tool_prompt_file.hpp"

#include <boost/asio/this_coro.hpp>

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
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (async::find_blocking_pool(executor) == nullptr) co_return write(prompt);
  // The work owns its text: a stopped job leaves a write that hangs, and the file it makes after
  // all goes with it.
  auto write_file = [content = std::string(prompt)] { return write(content); };
  co_return co_await async::offload_abandonable(std::move(write_file));
}

}  // namespace zarn::backends
