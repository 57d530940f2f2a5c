#include "tests/support/llama_stand_in.hpp"

namespace zarn::test_support {

LlamaStandIn::LlamaStandIn(std::string_view tool, std::string_view mode) : tool_(tool) {
  std::filesystem::create_symlink(std::filesystem::path(ZARN_FIXTURES_DIR) / "llama" / tool_, dir_ / tool_);
  write_file(dir_ / "mode", mode);
}

std::vector<std::string> LlamaStandIn::argv() const {
  const std::string raw = recorded("argv");
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', start)) {
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string LlamaStandIn::recorded(std::string_view name) const {
  const std::filesystem::path path = dir_ / name;
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

}  // namespace zarn::test_support
