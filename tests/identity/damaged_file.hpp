#pragma once
// The check every loader of a secret file must pass: a file it cannot use fails with the
// expected error and is left exactly as it was, content and mode.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::identity {

struct DamagedFile {
  std::string content;
  std::string error;
};

inline void expect_damaged_files_left_alone(const std::filesystem::path& path, const std::vector<DamagedFile>& cases,
                                            const std::function<void()>& load) {
  for (const auto& c : cases) {
    test_support::write_file(path, c.content);
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    EXPECT_EQ(test_support::error_text(load), c.error);
    EXPECT_EQ(test_support::read_file(path), c.content);
    EXPECT_EQ(test_support::file_mode(path), 0640u) << "a file that failed to load is not touched";
  }
}

}  // namespace zarn::identity
