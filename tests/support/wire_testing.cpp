#include "tests/support/wire_testing.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zarn::test_support {

std::string read_fixture(std::string_view relative_path) {
  const std::string path = std::string(ZARN_FIXTURES_DIR) + "/" + std::string(relative_path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace zarn::test_support
