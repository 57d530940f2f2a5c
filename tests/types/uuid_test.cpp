/*
 * Checks how Uuid reads and writes text. Accepted spellings must all print in one lower-case
 * hyphenated form, and near misses must fail to parse. Random identifiers are checked through
 * their printed digits.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/types/uuid.hpp"

namespace zarn {
namespace {

TEST(Uuid, ReadsFourFormsInEitherCase) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",          "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",              "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const auto form : forms) {
    const auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

TEST(Uuid, RejectsEverythingElse) {
  // Hyphens, braces and digit count must fit one form exactly, and the urn prefix is
  // case-sensitive although the digits are not.
  const std::string_view bad[] = {
      "", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
      "67e5504410b1-426f-9247-bb680e5fe0c8-", "67e55044_10b1_426f_9247_bb680e5fe0c8",
      "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8}",
  };
  for (const auto text : bad) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, RandomV4SetsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::random_v4();
    const std::string text = id.to_string();
    // Index 14 opens the third group (8+1+4+1) and holds the version digit.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 opens the fourth group. The variant fixes its top two bits to 10, which leaves 8,
    // 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(id.to_simple_string().size(), 32u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zarn
