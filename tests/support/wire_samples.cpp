/*
 * Defines the tables that map the sample structs to JSON and binds each table to its type. A table
 * names the keys, the members they fill and, where a field may be left out, one rule for writing
 * and one for reading. The macros at the end connect these tables to the declarations in the
 * header, so a new sample type needs a struct, a table and a macro line.
 */
#include "tests/support/wire_samples.hpp"

#include "core/wire/schema.hpp"

namespace zarn::test_support {

using wire::field;
using wire::Read;
using wire::Written;

namespace {

constexpr auto kSampleColor = wire::enumeration<SampleColor>("SampleColor", {
    {SampleColor::DeepRed, "DeepRed", "deep_red"},
    {SampleColor::Green, "Green", "green"},
});

constexpr auto kSampleInner = wire::record<SampleInner>(
    "SampleInner",
    field("name", &SampleInner::name),
    field("size", &SampleInner::size, Written::OmitWhenNone, Read::NoneWhenAbsent));

// The first five fields name no rule for absence. For the others the two rules vary independently:
// with no value, `note` drops its key while `label` keeps it, yet both read an absent key as none.
// No default is given here, so the 3 of `retries` comes from the struct's initializer.
constexpr auto kSampleRecord = wire::record<SampleRecord>(
    "SampleRecord",
    field("id", &SampleRecord::id),
    field("at", &SampleRecord::at),
    field("count", &SampleRecord::count),
    field("delta", &SampleRecord::delta),
    field("ratio", &SampleRecord::ratio),
    field("note", &SampleRecord::note, Written::OmitWhenNone, Read::NoneWhenAbsent),
    field("label", &SampleRecord::label, Written::Always, Read::NoneWhenAbsent),
    field("tags", &SampleRecord::tags, Written::OmitWhenEmpty, Read::DefaultWhenAbsent),
    field("retries", &SampleRecord::retries, Written::Always, Read::DefaultWhenAbsent),
    field("color", &SampleRecord::color, Written::Always, Read::DefaultWhenAbsent),
    field("inner", &SampleRecord::inner, Written::OmitWhenEmpty, Read::DefaultWhenAbsent),
    field("extra", &SampleRecord::extra, Written::Always, Read::DefaultWhenAbsent));

// The 1 is the shortest array form accepted, so ["a"] can stand for a pair without `second`.
constexpr auto kSamplePair = wire::record_with_min_length<SamplePair>(
    "SamplePair", 1,
    field("first", &SamplePair::first),
    field("second", &SamplePair::second, Written::OmitWhenNone, Read::NoneWhenAbsent));

constexpr auto kSampleCircle = wire::record<SampleCircle>("SampleCircle", field("radius", &SampleCircle::radius));

constexpr auto kSampleEmpty = wire::record<SampleEmpty>("SampleEmpty");

constexpr auto kSampleShape = wire::tagged<SampleShape>(
    "SampleShape", "kind", &SampleShape::value,
    wire::tag<SampleCircle>("circle", "Circle"), wire::tag<SamplePair>("pair"), wire::tag<SampleEmpty>("empty"));

// Unlike the color of SampleRecord, this one names no rule for absence, although the struct has an
// initializer.
constexpr auto kSamplePaint = wire::record<SamplePaint>("SamplePaint", field("color", &SamplePaint::color));

constexpr auto kSampleJob =
    wire::tagged<SampleJob>("SampleJob", "kind", &SampleJob::value, wire::tag<SamplePaint>("paint"),
                            wire::tag<Box<SamplePair>>("pair"))
        .with_buffered_payload();

// There is no tag to choose by, so the alternatives must differ in shape: a string for the color,
// an object for SampleInner.
constexpr auto kSampleChoice = wire::untagged<SampleChoice>("SampleChoice", &SampleChoice::value);

}  // namespace

// These lines stand outside the unnamed namespace to match the header's declarations. The macro
// follows the kind of table, even where the header says ZARN_WIRE_RECORD for a tagged or untagged
// type.
ZARN_WIRE_ENUM_IMPL(SampleColor, kSampleColor)
ZARN_WIRE_RECORD_IMPL(SampleInner, kSampleInner)
ZARN_WIRE_RECORD_IMPL(SampleRecord, kSampleRecord)
ZARN_WIRE_RECORD_IMPL(SamplePair, kSamplePair)
ZARN_WIRE_RECORD_IMPL(SampleCircle, kSampleCircle)
ZARN_WIRE_RECORD_IMPL(SampleEmpty, kSampleEmpty)
ZARN_WIRE_TAGGED_IMPL(SampleShape, kSampleShape)
ZARN_WIRE_RECORD_IMPL(SamplePaint, kSamplePaint)
ZARN_WIRE_TAGGED_IMPL(SampleJob, kSampleJob)
ZARN_WIRE_UNTAGGED_IMPL(SampleChoice, kSampleChoice)

}  // namespace zarn::test_support
