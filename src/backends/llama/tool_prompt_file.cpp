#include "src/backends/llama/tool_prompt_file.hpp"

#include <string>

namespace zarn::backends {

ToolPromptFile ToolPromptFile::write(std::string_view prompt) {
  paths::PrivateTempDir dir = paths::PrivateTempDir::create("zarn-prompt-");
  std::string content(prompt);
  content += '\n';
  std::filesystem::path path = dir.write_file("prompt.txt", content);
  return ToolPromptFile(std::move(dir), std::move(path));
}

}  // namespace zarn::backends
