/*
 * Links a tool script into a private folder, leaves the chosen mode beside it, and reads back the
 * files the script writes there.
 */
#include "tests/support/llama_stand_in.hpp"

#include <algorithm>
#include <thread>

namespace zarn::test_support {

LlamaStandIn::LlamaStandIn(std::string_view tool, std::string_view mode) : tool_(tool) {
  std::filesystem::create_symlink(std::filesystem::path(ZARN_FIXTURES_DIR) / "llama" / tool_, dir_ / tool_);
  write_file(dir_ / "mode", mode);
}

std::vector<std::string> LlamaStandIn::argv() const {
  const std::string raw = recorded("argv");
  std::vector<std::string> args;
  std::size_t start = 0;
  // Every argument ends with a NUL, so "-m", NUL, "x", NUL gives two arguments; an empty argument
  // is kept, and text after the last NUL is dropped.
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

bool LlamaStandIn::wait_for_starts(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string starts = recorded("starts");
    // A start counts once its line feed is written. Checking before the deadline means that even a
    // zero limit looks once.
    if (static_cast<std::size_t>(std::count(starts.begin(), starts.end(), '\n')) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zarn::test_support
