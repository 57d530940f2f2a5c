/*
 * Builds a fixture's path from its name and suffix under ZARN_FIXTURES_DIR and reads it as text;
 * requests are that same text decoded from JSON.
 */
#include "tests/support/prompt_fixtures.hpp"

#include <filesystem>

#include "core/wire/codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::test_support {

std::string prompt_fixture(std::string_view name, std::string_view suffix) {
  return read_file(std::filesystem::path(ZARN_FIXTURES_DIR) / "prompts" / (std::string(name) + "." + std::string(suffix)));
}

models::ChatExecutionRequest prompt_fixture_request(std::string_view name) {
  return wire::from_json<models::ChatExecutionRequest>(prompt_fixture(name, "request.json"));
}

}  // namespace zarn::test_support
