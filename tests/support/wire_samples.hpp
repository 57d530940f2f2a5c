#pragma once
// Small records that exercise every rule of the record tables; used by the wire tests and
// known to wire-check.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::test_support {

enum class SampleColor { DeepRed, Green };
ZARN_WIRE_ENUM(SampleColor);

struct SampleInner {
  std::string name;
  std::optional<std::uint16_t> size;
  bool operator==(const SampleInner&) const = default;
};
ZARN_WIRE_RECORD(SampleInner);

// One field per written/read rule.
struct SampleRecord {
  Uuid id;
  UtcTime at;
  std::uint16_t count = 0;
  std::int64_t delta = 0;
  float ratio = 0;
  std::optional<std::string> note;           // omitted when none, none when absent
  std::optional<std::string> label;          // null when none, none when absent
  std::vector<std::string> tags;             // omitted when empty, default [] when absent
  std::uint32_t retries = 3;                 // always, default 3 when absent
  SampleColor color = SampleColor::Green;    // always, default green when absent
  std::map<std::string, SampleInner> inner;  // omitted when empty, default {} when absent
  json::DynamicValue extra;                  // always, default null when absent
  bool operator==(const SampleRecord&) const = default;
};
ZARN_WIRE_RECORD(SampleRecord);

// Two fields whose array form may leave out the last one.
struct SamplePair {
  std::string first;
  std::optional<std::uint8_t> second;
  bool operator==(const SamplePair&) const = default;
};
ZARN_WIRE_RECORD(SamplePair);

struct SampleCircle {
  double radius = 0;
  bool operator==(const SampleCircle&) const = default;
};
ZARN_WIRE_RECORD(SampleCircle);

struct SampleEmpty {
  bool operator==(const SampleEmpty&) const = default;
};
ZARN_WIRE_RECORD(SampleEmpty);

// Tagged by "kind": {"kind":"circle","radius":1.5}, {"kind":"pair",...}, {"kind":"empty"}, or
// the array form ["circle",1.5]. The circle is named as a struct variant ("SampleShape::Circle").
struct SampleShape {
  std::variant<SampleCircle, SamplePair, SampleEmpty> value;
  bool operator==(const SampleShape&) const = default;
};
ZARN_WIRE_RECORD(SampleShape);

struct SamplePaint {
  SampleColor color = SampleColor::Green;
  bool operator==(const SamplePaint&) const = default;
};
ZARN_WIRE_RECORD(SamplePaint);

// Tagged by "kind" with a boxed alternative, read as a buffered payload.
struct SampleJob {
  std::variant<SamplePaint, Box<SamplePair>> value;
  bool operator==(const SampleJob&) const = default;
};
ZARN_WIRE_RECORD(SampleJob);

// Untagged: a color name, or a SampleInner object.
struct SampleChoice {
  std::variant<SampleColor, SampleInner> value;
  bool operator==(const SampleChoice&) const = default;
};
ZARN_WIRE_RECORD(SampleChoice);

}  // namespace zarn::test_support
