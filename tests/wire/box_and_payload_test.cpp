/*
 * Checks Box as a value holder and as a payload inside the tagged variant SampleJob. Text goes in
 * through wire::from_json and out through wire::to_json, and a Box must leave no trace in it.
 * Failing reads go through read_error, which returns the error kind and hands over the message
 * when a pointer is given.
 */
#include <gtest/gtest.h>

#include "core/types/box.hpp"
#include "tests/support/wire_samples.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::test_support {
namespace {

using json::ErrorKind;
using test_support::read_failure;

ErrorKind read_error(std::string_view text, std::string* message = nullptr) {
  auto failure = read_failure<SampleJob>(text);
  if (message != nullptr) *message = std::move(failure.message);
  return failure.kind;
}

TEST(Box, CopiesAreDeepAndAMovedFromBoxStillHoldsAValue) {
  Box<SamplePair> original(SamplePair{"a", 1});
  Box<SamplePair> copy = original;
  copy->first = "changed";
  EXPECT_EQ(original->first, "a");
  EXPECT_NE(copy, original);

  Box<SamplePair> moved = std::move(original);
  EXPECT_EQ(moved->first, "a");
  original->first = "reused";  // never null, so this must be safe
  EXPECT_EQ(original->first, "reused");

  copy = moved;
  EXPECT_EQ(copy, moved);
  // Equality compares contents, so the addresses are compared as well: assignment must not make
  // two boxes share one value.
  EXPECT_NE(&*copy, &*moved);
  EXPECT_EQ(Box<SamplePair>()->first, "");
}

TEST(Box, HasTheJsonFormOfItsValue) {
  EXPECT_EQ(wire::to_json(Box<SampleInner>(SampleInner{"n", 2})), R"({"name":"n","size":2})");
  EXPECT_EQ(*wire::from_json<Box<SampleInner>>(R"({"name":"n"})"), (SampleInner{"n", std::nullopt}));
}

TEST(TaggedPayload, BoxedAlternativeStandsBesideTheTag) {
  const SampleJob job{Box<SamplePair>(SamplePair{"x", 2})};
  EXPECT_EQ(wire::to_json(job), R"({"kind":"pair","first":"x","second":2})");
  // The tag comes last here, so the members before it have to be kept until the alternative is
  // known.
  EXPECT_EQ(wire::from_json<SampleJob>(R"({"second":2,"first":"x","kind":"pair"})"), job);
}

// While a tagged payload is read from its buffer, {} counts as null for an enumerator; an array or
// a non-empty object still fails.
TEST(TaggedPayload, EnumerationsInsideABufferedPayloadTakeAnEmptyObjectForNull) {
  const SampleJob green{SamplePaint{SampleColor::Green}};
  EXPECT_EQ(wire::from_json<SampleJob>(R"({"kind":"paint","color":{"green":{}}})"), green);
  EXPECT_EQ(wire::from_json<SampleJob>(R"({"kind":"paint","color":{"green":null}})"), green);
  EXPECT_EQ(read_error(R"({"kind":"paint","color":{"green":[]}})"), ErrorKind::WrongType);
  EXPECT_EQ(read_error(R"({"kind":"paint","color":{"green":{"x":1}}})"), ErrorKind::WrongType);
  // Outside a buffering variant the same form is refused.
  EXPECT_THROW(wire::from_json<SamplePaint>(R"({"color":{"green":{}}})"), json::WireError);
}

TEST(TaggedPayload, BoxedAlternativeReadsItsArrayForm) {
  // Elements after the tag fill the fields in order, and the trailing optional may be left out.
  EXPECT_EQ(wire::from_json<SampleJob>(R"(["pair","x"])"), (SampleJob{Box<SamplePair>(SamplePair{"x", {}})}));
  EXPECT_EQ(wire::from_json<SampleJob>(R"(["paint",{"deep_red":{}}])"), (SampleJob{SamplePaint{SampleColor::DeepRed}}));
  std::string message;
  // The tag is not counted, so ["pair"] has length 0 and the four-element array below has 3, one
  // more than the fields.
  EXPECT_EQ(read_error(R"(["pair"])", &message), ErrorKind::InvalidLength);
  EXPECT_EQ(message, "invalid length 0, expected struct SamplePair with 2 elements");
  EXPECT_EQ(read_error(R"(["pair","x",1,2])"), ErrorKind::InvalidLength);
}

}  // namespace
}  // namespace zarn::test_support
