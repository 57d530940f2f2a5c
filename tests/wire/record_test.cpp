/*
 * Checks the JSON mapping of the sample types: records, enumerations, tagged and untagged
 * variants, numbers and free-form JSON values. Text is read with wire::from_json and written with
 * wire::to_json; full_record supplies a populated record, and read_error turns a thrown
 * json::WireError into a kind and message to compare. Messages are compared word for word, so
 * rewording one in the reader breaks these tests. The last test runs the checker as a separate
 * process and compares its output and exit code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/wire/to_value.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/wire_samples.hpp"

namespace zarn::test_support {
namespace {

using json::ErrorKind;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Reads text as T and reports how that failed. If the read succeeds, ADD_FAILURE fails the test
// without stopping it, so the Syntax returned then is a filler and message stays unchanged.
// Exceptions other than json::WireError pass through.
template <class T>
ErrorKind read_error(std::string_view text, std::string* message = nullptr,
                     const wire::ReadContext& ctx = {}) {
  try {
    wire::from_json<T>(text, ctx);
  } catch (const json::WireError& e) {
    if (message != nullptr) *message = e.message();
    return e.kind();
  }
  ADD_FAILURE() << "read succeeded: " << text;
  return ErrorKind::Syntax;
}

// Retries 5 and DeepRed differ from the defaults 3 and Green, so losing either field in a round
// trip makes the records unequal. The inner keys are given as z, a to show that writing sorts
// them.
SampleRecord full_record() {
  SampleRecord r;
  r.id = *Uuid::parse(kId);
  r.at = UtcTime::from_unix(1704164645, 120'000'000);
  r.count = 7;
  r.delta = -3;
  r.ratio = 0.2f;
  r.note = "n";
  r.label = "l";
  r.tags = {"a", "b"};
  r.retries = 5;
  r.color = SampleColor::DeepRed;
  r.inner = {{"z", {"last", 1}}, {"a", {"first", std::nullopt}}};
  r.extra = json::DynamicValue(nlohmann::json{{"k", 1}});
  return r;
}

TEST(WireRecord, WritesFieldsInTableOrderWithTheirRules) {
  EXPECT_EQ(wire::to_json(full_record()),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2024-01-02T03:04:05.120Z","count":7,)"
            R"("delta":-3,"ratio":0.2,"note":"n","label":"l","tags":["a","b"],"retries":5,"color":"deep_red",)"
            R"("inner":{"a":{"name":"first"},"z":{"name":"last","size":1}},"extra":{"k":1}})");
  // Empty note, tags and inner are left out, while an empty label and extra are written as null;
  // the rule is set per field.
  SampleRecord minimal;
  // JSON has no NaN, so null is written. Reading null into ratio is refused, so such a record does
  // not read back.
  minimal.ratio = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(wire::to_json(minimal),
            R"({"id":"00000000-0000-0000-0000-000000000000","at":"1970-01-01T00:00:00Z","count":0,)"
            R"("delta":0,"ratio":null,"label":null,"retries":3,"color":"green","extra":null})");
}

TEST(WireRecord, ReadsBackWhatItWrites) {
  const SampleRecord r = full_record();
  EXPECT_EQ(wire::from_json<SampleRecord>(wire::to_json(r)), r);
  EXPECT_EQ(wire::from_json<SampleRecord>(wire::to_json_pretty(r)), r);
}

TEST(WireRecord, AbsentFieldsTakeTheirReadRule) {
  // The id lacks hyphens and is in upper case, and the time carries an offset; both must still
  // give the usual values. A null note reads the same as the absent label.
  const auto r = wire::from_json<SampleRecord>(
      R"({"id":"67E5504410B1426F9247BB680E5FE0C8","at":"2024-01-02T05:04:05.12+02:00","count":1,"delta":2,)"
      R"("ratio":1,"note":null})");
  EXPECT_EQ(r.id.to_string(), kId);
  EXPECT_EQ(r.at, UtcTime::from_unix(1704164645, 120'000'000));
  EXPECT_EQ(r.ratio, 1.0f);
  EXPECT_FALSE(r.note);
  EXPECT_FALSE(r.label);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.retries, 3u);
  EXPECT_EQ(r.color, SampleColor::Green);
  EXPECT_TRUE(r.extra.get().is_null());
}

TEST(WireRecord, SkipsUnknownKeysWhateverTheyHold) {
  // Each pass below appends an element with a trailing comma; the closing null follows the last
  // comma and keeps the array valid.
  std::string big = R"({"id":")" + std::string(kId) + R"(","unknown":{"deep":[)";
  for (int i = 0; i < 1000; ++i) big += R"({"x":[1,2,{"y":"z"}]},)";
  // Keys are case-sensitive: "Count" is skipped as unknown, or its string would make the read
  // fail.
  big += R"(null]},"at":"2024-01-02T03:04:05Z","count":1,"delta":1,"ratio":0.5,"Count":"not me"})";
  EXPECT_EQ(wire::from_json<SampleRecord>(big).count, 1);
}

TEST(WireRecord, RejectsBadRecords) {
  // Holds a valid id and time and ends in a comma, so a case adds the other fields and its one
  // defect.
  const std::string head = R"({"id":")" + std::string(kId) + R"(","at":"2024-01-02T03:04:05Z",)";
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string_view message;
  };
  // A default covers absence, not null: retries may be missing, yet null is a wrong type. Values
  // are checked as they are met, so {"id":"nope"} reports the bad id rather than the missing
  // fields.
  const Case cases[] = {
      {head + R"("count":1,"delta":1})", ErrorKind::MissingField, "missing field `ratio`"},
      {head + R"("count":1,"count":1,"delta":1,"ratio":1})", ErrorKind::DuplicateField, "duplicate field `count`"},
      {head + R"("count":1,"delta":1,"ratio":1,"retries":null})", ErrorKind::WrongType,
       "invalid type: null, expected u32"},
      {head + R"("count":1,"delta":1,"ratio":null})", ErrorKind::WrongType, "invalid type: null, expected f32"},
      {head + R"("count":1,"delta":1,"ratio":1,"color":"blue"})", ErrorKind::UnknownVariant,
       "unknown variant `blue`, expected `deep_red` or `green`"},
      {head + R"("count":1,"delta":1,"ratio":1,"inner":{"a":{"name":"x","size":70000}}})",
       ErrorKind::InvalidValue, "invalid value: integer `70000`, expected u16"},
      {head + R"("count":1,"delta":1,"ratio":1,"tags":[1]})", ErrorKind::WrongType,
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"nope"})", ErrorKind::InvalidValue, "invalid value: string \"nope\", expected a UUID"},
      {R"("text")", ErrorKind::WrongType, "invalid type: string \"text\", expected struct SampleRecord"},
      {head + R"("count":1,"delta":1,"ratio":1} [])", ErrorKind::TrailingCharacters, "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(read_error<SampleRecord>(c.text, &message), c.kind) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(WireRecord, IntegerWidthsAreCheckedExactly) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Spelling counts as well as value: 1.0 and 1e2 are whole numbers in range, but are refused for
  // their fraction or exponent, and -0 for its sign.
  const Case u16_cases[] = {{"65535", true}, {"0", true},    {"65536", false}, {"-1", false},
                            {"1.0", false},  {"1e2", false}, {"\"1\"", false}, {"-0", false}};
  for (const auto& c : u16_cases) {
    if (c.ok) {
      EXPECT_NO_THROW(wire::from_json<std::uint16_t>(c.text)) << c.text;
    } else {
      EXPECT_THROW(wire::from_json<std::uint16_t>(c.text), json::WireError) << c.text;
    }
  }
  EXPECT_EQ(wire::from_json<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(wire::from_json<std::uint64_t>("18446744073709551616"), json::WireError);
  EXPECT_EQ(wire::from_json<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // 2^63 fits as a negative magnitude but is one above the positive limit.
  EXPECT_THROW(wire::from_json<std::int64_t>("9223372036854775808"), json::WireError);
  EXPECT_THROW(wire::from_json<std::int32_t>("2147483648"), json::WireError);
  EXPECT_THROW(wire::from_json<std::uint8_t>("256"), json::WireError);
}

TEST(WireRecord, FloatsReadAnyNumberFormRoundedToTheirWidth) {
  EXPECT_EQ(wire::from_json<float>("0.2"), 0.2f);
  EXPECT_EQ(wire::from_json<float>("2"), 2.0f);
  EXPECT_EQ(wire::from_json<double>("-1.5E+2"), -150.0);
  // Too small becomes zero, but too large is an error: 1e39 is above the float limit of about
  // 3.4e38, and 1e400 above the double limit of about 1.8e308.
  EXPECT_EQ(wire::from_json<float>("1e-50"), 0.0f);
  EXPECT_THROW(wire::from_json<float>("1e39"), json::WireError);
  EXPECT_THROW(wire::from_json<double>("1e400"), json::WireError);
  EXPECT_THROW(wire::from_json<double>("null"), json::WireError);
  EXPECT_EQ(wire::to_json(std::vector<float>{0.1f, INFINITY}), "[0.1,null]");
}

TEST(WireRecord, ArrayFormTakesValuesInTableOrder) {
  EXPECT_EQ(wire::from_json<SamplePair>(R"(["a",7])"), (SamplePair{"a", 7}));
  // A trailing optional may be missing, but an empty array lacks the required first field. The
  // length message still counts both fields.
  EXPECT_EQ(wire::from_json<SamplePair>(R"(["a"])"), (SamplePair{"a", std::nullopt}));
  std::string message;
  EXPECT_EQ(read_error<SamplePair>("[]", &message), ErrorKind::InvalidLength);
  EXPECT_EQ(message, "invalid length 0, expected struct SamplePair with 2 elements");
  EXPECT_EQ(read_error<SamplePair>(R"(["a",1,2])", &message), ErrorKind::InvalidLength);
  EXPECT_EQ(read_error<SampleCircle>("[]", &message), ErrorKind::InvalidLength);
  EXPECT_EQ(message, "invalid length 0, expected struct SampleCircle with 1 element");
}

TEST(WireRecord, EnumerationsReadTheirOneMemberObjectForm) {
  EXPECT_EQ(wire::from_json<SampleColor>(R"({"deep_red":null})"), SampleColor::DeepRed);
  // An empty object is refused by default; with buffered_payload set, the same text reads as if it
  // held null.
  EXPECT_EQ(read_error<SampleColor>(R"({"deep_red":{}})"), ErrorKind::WrongType);
  EXPECT_EQ(wire::from_json<SampleColor>(R"({"deep_red":{}})", {.buffered_payload = true}), SampleColor::DeepRed);
  EXPECT_EQ(read_error<SampleColor>(R"({"deep_red":null,"green":null})"), ErrorKind::WrongType);
  EXPECT_EQ(read_error<SampleColor>(R"("Deep_Red")"), ErrorKind::UnknownVariant);
  // fmt prints the enumerator name, while JSON uses the separate name that wire_name returns.
  EXPECT_EQ(fmt::format("{}", SampleColor::DeepRed), "DeepRed");
  EXPECT_EQ(wire_name(SampleColor::DeepRed), "deep_red");
  EXPECT_EQ(wire::parse_wire_name<SampleColor>("green"), SampleColor::Green);
}

TEST(WireRecord, TaggedVariantsFindTheTagAnywhere) {
  EXPECT_EQ(wire::from_json<SampleShape>(R"({"first":"x","kind":"pair","second":2})").value,
            (decltype(SampleShape::value){SamplePair{"x", 2}}));
  const SampleShape empty{SampleEmpty{}};
  EXPECT_EQ(wire::to_json(empty), R"({"kind":"empty"})");
  EXPECT_EQ(wire::from_json<SampleShape>(R"({"kind":"empty","ignored":1})"), empty);
  EXPECT_EQ(wire::to_json(SampleShape{SamplePair{"x", std::nullopt}}), R"({"kind":"pair","first":"x"})");
  std::string message;
  // Without a tag no alternative can be chosen, so the tag is reported missing even though radius
  // would fit a circle.
  EXPECT_EQ(read_error<SampleShape>(R"({"radius":1})", &message), ErrorKind::MissingField);
  EXPECT_EQ(message, "missing field `kind`");
  EXPECT_EQ(read_error<SampleShape>(R"({"kind":"square"})", &message), ErrorKind::UnknownVariant);
  EXPECT_EQ(read_error<SampleShape>(R"({"kind":"circle"})", &message), ErrorKind::MissingField);
  EXPECT_EQ(message, "missing field `radius`");
}

TEST(WireRecord, TaggedVariantsReadTheirArrayForm) {
  EXPECT_EQ(wire::from_json<SampleShape>(R"(["circle",1.5])"), (SampleShape{SampleCircle{1.5}}));
  EXPECT_EQ(wire::from_json<SampleShape>(R"(["pair","x"])"), (SampleShape{SamplePair{"x", std::nullopt}}));
  EXPECT_EQ(wire::from_json<SampleShape>(R"(["empty"])"), (SampleShape{SampleEmpty{}}));
  struct Case {
    std::string_view text;
    ErrorKind kind;
    std::string_view message;
  };
  // Lengths leave out the tag: ["circle",1,2] counts as 2 and ["empty",null] as 1. An empty array
  // is reported against the whole enumeration, because there is no tag to pick an alternative.
  const Case cases[] = {
      {"[]", ErrorKind::InvalidLength, "invalid length 0, expected internally tagged enum SampleShape"},
      {"[1.5]", ErrorKind::WrongType, "invalid type: floating point `1.5`, expected variant identifier"},
      {R"(["square"])", ErrorKind::UnknownVariant,
       "unknown variant `square`, expected one of `circle`, `pair`, `empty`"},
      // A struct variant is named after its enclosing record; a record alternative by its own name.
      {R"(["circle"])", ErrorKind::InvalidLength,
       "invalid length 0, expected struct variant SampleShape::Circle with 1 element"},
      {R"(["circle",1,2])", ErrorKind::InvalidLength,
       "invalid length 2, expected struct variant SampleShape::Circle with 1 element"},
      {R"(["pair"])", ErrorKind::InvalidLength, "invalid length 0, expected struct SamplePair with 2 elements"},
      {R"(["empty",null])", ErrorKind::InvalidLength, "invalid length 1, expected struct SampleEmpty with 0 elements"},
      {R"("circle")", ErrorKind::WrongType,
       "invalid type: string \"circle\", expected internally tagged enum SampleShape"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(read_error<SampleShape>(c.text, &message), c.kind) << c.text;
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(WireRecord, UntaggedVariantsTakeTheFirstFormThatReads) {
  // With no tag, the JSON itself decides: this string reads as a colour, and the object below as
  // the inner record.
  EXPECT_EQ(wire::from_json<SampleChoice>(R"("green")").value, (decltype(SampleChoice::value){SampleColor::Green}));
  EXPECT_EQ(wire::from_json<SampleChoice>(R"({"name":"n"})").value,
            (decltype(SampleChoice::value){SampleInner{"n", std::nullopt}}));
  EXPECT_EQ(wire::to_json(SampleChoice{SampleColor::DeepRed}), R"("deep_red")");
  std::string message;
  // When no form reads, one general message is given instead of the reason each attempt failed.
  EXPECT_EQ(read_error<SampleChoice>("5", &message), ErrorKind::InvalidValue);
  EXPECT_EQ(message, "data did not match any variant of untagged enum SampleChoice");
}

TEST(WireRecord, JsonValuesKeepTheirKeysSortedAndTheLastDuplicate) {
  // The second "b" replaces the first, whereas a repeated record field is an error. Sorting
  // reaches nested objects, so y, x becomes x, y. The largest 64-bit integer survives exactly,
  // which a double could not hold.
  const auto r = wire::from_json<SampleRecord>(
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":"2024-01-02T03:04:05Z","count":1,"delta":1,)"
      R"("ratio":1,"extra":{"b":1,"a":[1,2.5,-7,18446744073709551615],"b":{"y":null,"x":true}}})");
  EXPECT_EQ(wire::to_json(r.extra), R"({"a":[1,2.5,-7,18446744073709551615],"b":{"x":true,"y":null}})");
}

TEST(WireRecord, DynamicValueOfARecordSortsItsKeys) {
  const auto value = wire::to_value(SampleInner{"n", 3});
  EXPECT_EQ(value.dump(), R"({"name":"n","size":3})");
  SampleRecord r;
  // The written record starts with id, but a dynamic value orders by key, so at leads. SampleInner
  // cannot show this, as name and size are already sorted.
  EXPECT_EQ(wire::to_value(r).begin().key(), "at");
}

TEST(WireRecord, WritingReplacesInvalidUtf8) {
  // The byte FF cannot occur in UTF-8; it becomes U+FFFD, encoded as EF BF BD, and the write does
  // not fail.
  EXPECT_EQ(wire::to_json(SampleInner{"bad\xFF", std::nullopt}), "{\"name\":\"bad\xEF\xBF\xBD\"}");
}

TEST(WireCheck, RoundTripsOrPrintsTheError) {
  // The type name is an argument and the JSON arrives on standard input. An array goes in and the
  // object form comes out.
  const auto ok = run_program({ZARN_WIRE_CHECK_PATH, "SamplePair"}, {.stdin_text = R"( ["a", 1] )"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, "{\"first\":\"a\",\"second\":1}\n");
  const auto bad = run_program({ZARN_WIRE_CHECK_PATH, "SamplePair"}, {.stdin_text = "{}"});
  EXPECT_EQ(bad.exit_code, 1);
  // The program adds the position to the message. Errors land in the same output as results, so
  // the exit code tells them apart.
  EXPECT_EQ(bad.out, "error: missing field `first` at line 1 column 1\n");
}

}  // namespace
}  // namespace zarn::test_support
