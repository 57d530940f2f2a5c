/*
 * Reads JSON values into scalar types, writes them back, and words the errors for input that does
 * not fit. A reader first checks the JSON kind, then converts, and assigns the output only once
 * the conversion has succeeded. Failures go through fail, which throws a WireError carrying the
 * position of the offending value. The functions in detail serve records, enumerations and tagged
 * variants with shared checks and messages.
 */
#include "core/wire/codec.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/wire/schema.hpp"

namespace zarn::wire {

// Must always throw: callers go on as if the check had passed, and some have no return after it.
void fail(ErrorKind kind, std::string message, const json::Value& at) {
  throw WireError(kind, std::move(message), at.position());
}

// For a value of the wrong JSON kind or form; fail_value is for one of the right kind whose
// content does not fit.
void fail_type(const json::Value& found, std::string_view expected) {
  fail(ErrorKind::WrongType, fmt::format("invalid type: {}, expected {}", json::describe(found), expected), found);
}

void fail_value(const json::Value& found, std::string_view expected) {
  fail(ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", json::describe(found), expected),
       found);
}

namespace {

// Goes by spelling, not by value: 1.0 and 1e3 do not count as integers.
bool is_integral_text(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

template <class Int>
void read_integer(const json::Value& j, Int& out, std::string_view type_name) {
  if (j.kind() != json::Kind::Number || !is_integral_text(j.number_text())) fail_type(j, type_name);
  const auto text = j.number_text();
  Int value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing straight into the target type makes from_chars check the range: 300 for a u8 is an
  // invalid value, and so is -1 for any unsigned type, as no minus sign is accepted there. The
  // pointer test refuses leftover characters.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) fail_value(j, type_name);
  out = value;
}

template <class Float>
void read_float(const json::Value& j, Float& out, std::string_view type_name) {
  if (j.kind() != json::Kind::Number) fail_type(j, type_name);
  const auto text = j.number_text();
  const char* const end = text.data() + text.size();
  Float value{};
  const auto result = std::from_chars(text.data(), end, value);
  // from_chars reports too small and too large alike and leaves the value unset, so strtod decides
  // which it was. For an f32, 1e-50 ends as 0 and is accepted, while 1e400 ends as infinity and
  // fails. strtod needs a terminated string, hence the copy.
  if (result.ec == std::errc::result_out_of_range) {
    // Too small for the width rounds towards zero; too large cannot be held.
    const double wide = std::strtod(std::string(text).c_str(), nullptr);
    value = static_cast<Float>(wide);
    if (std::isinf(value)) fail(ErrorKind::InvalidValue, "number out of range", j);
  } else if (result.ec != std::errc() || result.ptr != end) {
    fail_value(j, type_name);
  }
  out = value;
}

}  // namespace

void Codec<bool>::write(json::Writer& w, const bool& v) { w.boolean(v); }
void Codec<bool>::read(const json::Value& j, bool& out, const ReadContext&) {
  if (j.kind() != json::Kind::Bool) fail_type(j, "a boolean");
  out = j.as_bool();
}

// Writing widens to Wide, while reading keeps the range of Type itself. The name is what error
// messages give as the expected type.
#define ZARN_INTEGER_CODEC(Type, Wide, name)                                                  \
  void Codec<Type>::write(json::Writer& w, const Type& v) { w.number(static_cast<Wide>(v)); } \
  void Codec<Type>::read(const json::Value& j, Type& out, const ReadContext&) { read_integer(j, out, name); }
ZARN_INTEGER_CODEC(std::uint8_t, std::uint64_t, "u8")
ZARN_INTEGER_CODEC(std::uint16_t, std::uint64_t, "u16")
ZARN_INTEGER_CODEC(std::uint32_t, std::uint64_t, "u32")
ZARN_INTEGER_CODEC(std::uint64_t, std::uint64_t, "u64")
ZARN_INTEGER_CODEC(std::int32_t, std::int64_t, "i32")
ZARN_INTEGER_CODEC(std::int64_t, std::int64_t, "i64")
#undef ZARN_INTEGER_CODEC

void Codec<float>::write(json::Writer& w, const float& v) { w.number(v); }
void Codec<float>::read(const json::Value& j, float& out, const ReadContext&) { read_float(j, out, "f32"); }
void Codec<double>::write(json::Writer& w, const double& v) { w.number(v); }
void Codec<double>::read(const json::Value& j, double& out, const ReadContext&) { read_float(j, out, "f64"); }

void Codec<std::string>::write(json::Writer& w, const std::string& v) { w.string(v); }
void Codec<std::string>::read(const json::Value& j, std::string& out, const ReadContext&) {
  if (j.kind() != json::Kind::String) fail_type(j, "a string");
  out = j.as_string();
}

void Codec<Uuid>::write(json::Writer& w, const Uuid& v) { w.string(v.to_string()); }
void Codec<Uuid>::read(const json::Value& j, Uuid& out, const ReadContext&) {
  if (j.kind() != json::Kind::String) fail_type(j, "a UUID string");
  const auto parsed = Uuid::parse(j.as_string());
  // A string that is no UUID is an invalid value; a number or an object in its place has already
  // failed as a wrong type.
  if (!parsed) fail_value(j, "a UUID");
  out = *parsed;
}

// Uses the shortest exact fraction, so nothing is lost: years 0000 to 9999 read back as the same
// instant.
void Codec<UtcTime>::write(json::Writer& w, const UtcTime& v) { w.string(v.to_string()); }
void Codec<UtcTime>::read(const json::Value& j, UtcTime& out, const ReadContext&) {
  if (j.kind() != json::Kind::String) fail_type(j, "an RFC 3339 date-time string");
  const auto parsed = UtcTime::parse(j.as_string());
  if (!parsed) fail_value(j, "an RFC 3339 date-time");
  out = *parsed;
}

void Codec<json::DynamicValue>::write(json::Writer& w, const json::DynamicValue& v) { json::write_dynamic(w, v.get()); }
// Takes any kind of JSON value, so there is no kind check.
void Codec<json::DynamicValue>::read(const json::Value& j, json::DynamicValue& out, const ReadContext&) {
  out = json::DynamicValue(json::to_dynamic(j));
}

namespace detail {

std::string length_expectation(std::string_view record_text, std::size_t fields) {
  return fmt::format("{} with {} element{}", record_text, fields, fields == 1 ? "" : "s");
}

void fail_missing(std::string_view key, const json::Value& at) {
  fail(ErrorKind::MissingField, fmt::format("missing field `{}`", key), at);
}

void fail_duplicate(std::string_view key, const json::Value& at) {
  fail(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key), at);
}

// The wording follows the number of accepted names: two give "expected `a` or `b`", three give
// "expected one of `a`, `b`, `c`".
void fail_unknown_variant(std::string_view found, const std::vector<std::string_view>& accepted,
                          const json::Value& at) {
  std::string expected;
  if (accepted.empty()) {
    expected = "there are no variants";
  } else if (accepted.size() == 1) {
    expected = fmt::format("expected `{}`", accepted[0]);
  } else if (accepted.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", accepted[0], accepted[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", accepted[i]);
    }
  }
  fail(ErrorKind::UnknownVariant, fmt::format("unknown variant `{}`, {}", found, expected), at);
}

// Accepts "name" or an object with that one member, {"name": null}. The result is a view into the
// JSON tree, so use it while the tree lives.
std::string_view enum_wire_text(const json::Value& j, std::string_view enum_name, const ReadContext& ctx) {
  if (j.kind() == json::Kind::String) return j.as_string();
  if (j.kind() == json::Kind::Object && j.members().size() == 1) {
    const auto& member = j.members()[0];
    // In a buffered payload {"name": {}} passes as well; elsewhere it fails like any other
    // content, with the error placed at the member's value.
    const bool unit = member.value.is_null() ||
                      (ctx.buffered_payload && member.value.kind() == json::Kind::Object &&
                       member.value.members().empty());
    if (!unit) fail_type(member.value, "unit variant");
    return member.key;
  }
  // Reached by other kinds and by objects with no member or more than one.
  fail_type(j, fmt::format("enum {}", enum_name));
}

const json::Value& tag_member(const json::Value& j, std::string_view record_name, std::string_view tag_key) {
  if (j.kind() != json::Kind::Object) fail_type(j, fmt::format("internally tagged enum {}", record_name));
  const json::Value* tag_value = nullptr;
  // Runs through all members instead of stopping at the first match, since a repeated tag is an
  // error; it is reported at the second occurrence.
  for (const auto& member : j.members()) {
    if (member.key != tag_key) continue;
    if (tag_value != nullptr) fail_duplicate(tag_key, member.value);
    tag_value = &member.value;
  }
  // A missing tag has no value of its own to point at, so the error carries the position of the
  // whole object.
  if (tag_value == nullptr) fail_missing(tag_key, j);
  return *tag_value;
}

// Tests only that there is an item, not the kind of the value. The reference points into the tree
// and must not outlive it.
const json::Value& first_item(const json::Value& j, std::string_view record_name) {
  if (j.items().empty()) {
    fail(ErrorKind::InvalidLength, fmt::format("invalid length 0, expected internally tagged enum {}", record_name), j);
  }
  return j.items()[0];
}

}  // namespace detail
}  // namespace zarn::wire
