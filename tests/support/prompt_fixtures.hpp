#pragma once
// The chat conversations of tests/fixtures/prompts: each a request ("{name}.request.json") and
// the prompt it renders to ("{name}.prompt.txt"), written out byte for byte.

#include <array>
#include <string>
#include <string_view>

#include "core/models/chat.hpp"

namespace zarn::test_support {

inline constexpr std::array<std::string_view, 6> kPromptCases = {
    "empty", "conversation", "bash_read_write", "bash_only", "search_patch_named", "tool_choice_none"};

// The text of "{name}.{suffix}".
std::string prompt_fixture(std::string_view name, std::string_view suffix);
models::ChatExecutionRequest prompt_fixture_request(std::string_view name);

}  // namespace zarn::test_support
