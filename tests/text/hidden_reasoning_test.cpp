#include <gtest/gtest.h>

#include <string>

#include "core/text/hidden_reasoning.hpp"

namespace zarn::text {
namespace {

TEST(HiddenReasoning, SegmentsGoAndTheRestStaysExactly) {
  const struct {
    std::string text;
    std::string visible;
  } cases[] = {
      {"a<think>x</think>b[Start thinking]y[End thinking]c", "abc"},
      {"a<think>unclosed", "a"},
      {"a</think>b", "a</think>b"},
      {"one\n<think>\nplan\n</think>\n two ", "one\n\n two "},
      {"[Start thinking]<think>x[End thinking]</think>y", "</think>y"},
      {"<think>a</think><think>b</think>", ""},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(strip_hidden_reasoning_segments(c.text, storage), c.visible) << c.text;
  }
}

TEST(HiddenReasoning, TextWithoutAnOpeningMarkerIsReturnedItself) {
  const std::string text = "plain answer </think>";
  std::string storage;
  const std::string_view visible = strip_hidden_reasoning_segments(text, storage);
  EXPECT_EQ(visible.data(), text.data());
  EXPECT_TRUE(storage.empty());
}

}  // namespace
}  // namespace zarn::text
