#pragma once
// Where this machine keeps the real tools the audit drives: cargo with clippy, and the llama.cpp
// tools with the tiny test model the build was configured with. Tests that need them skip where
// they are absent.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/text/text.hpp"

namespace zarn::rust_audit::testing {

// The agent's PATH with rustup's usual place appended, when cargo (with clippy) is found on it.
inline std::optional<std::string> path_with_cargo() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (const char* home = std::getenv("HOME")) path += ":" + std::string(home) + "/.cargo/bin";
  for (const std::string_view dir : text::split_any(path, ":")) {
    const std::filesystem::path bin(dir);
    if (::access((bin / "cargo").c_str(), X_OK) == 0 && ::access((bin / "cargo-clippy").c_str(), X_OK) == 0) {
      return path;
    }
  }
  return std::nullopt;
}

struct LlamaTools {
  std::filesystem::path bin;    // llama-cli, llama-server, llama-tokenize
  std::filesystem::path model;  // the tiny test model
};

// The llama.cpp tools and the tiny model the build was configured with (scripts/test.sh passes
// both), when they are there.
inline std::optional<LlamaTools> llama_test_tools() {
  const LlamaTools tools{ZARN_LLAMA_BIN_DIR, ZARN_TEST_MODEL};
  if (tools.bin.empty() || tools.model.empty()) return std::nullopt;
  if (::access((tools.bin / "llama-server").c_str(), X_OK) != 0 ||
      ::access((tools.bin / "llama-cli").c_str(), X_OK) != 0 || !std::filesystem::is_regular_file(tools.model)) {
    return std::nullopt;
  }
  return tools;
}

}  // namespace zarn::rust_audit::testing
