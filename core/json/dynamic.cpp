/*
 * Bridges the program's own parsed JSON values and nlohmann::json. One direction copies a `Value`
 * tree into a dynamic one, the other walks a dynamic tree and emits it through a `Writer`; both
 * recurse once per nesting level, so deep input costs call stack. `DynamicValue` gives a heap-held
 * nlohmann::json the behaviour of a plain value.
 */
#include "core/json/dynamic.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace zarn::json {

// Every constructor allocates, so `value_` is never null and the other members dereference it
// unchecked.
DynamicValue::DynamicValue() : value_(std::make_unique<nlohmann::json>()) {}
DynamicValue::DynamicValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
DynamicValue::DynamicValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
DynamicValue::DynamicValue(const DynamicValue& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// The moved-from value is left as JSON null so it stays usable.
DynamicValue::DynamicValue(DynamicValue&& other) noexcept
    : value_(std::make_unique<nlohmann::json>(std::move(*other.value_))) {}
// Assigns into the existing allocation instead of replacing the pointer, so both sides keep their
// own object, even after a move.
DynamicValue& DynamicValue::operator=(const DynamicValue& other) {
  *value_ = *other.value_;
  return *this;
}
DynamicValue& DynamicValue::operator=(DynamicValue&& other) noexcept {
  *value_ = std::move(*other.value_);
  return *this;
}
// Defaulted here, where nlohmann::json is a complete type, as unique_ptr needs in order to delete
// it.
DynamicValue::~DynamicValue() = default;

// nlohmann's comparison: numbers match by value across integer and floating types, so 1 equals
// 1.0, and the order of object members plays no part.
bool DynamicValue::operator==(const DynamicValue& other) const { return *value_ == *other.value_; }

nlohmann::json to_dynamic(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return value.as_bool();
    case Kind::Number: {
      const auto text = value.number_text();
      const char* const end = text.data() + text.size();
      // The spelling decides the stored type: 7 becomes unsigned, -7 signed and 7.0 a double.
      // write_dynamic later picks the writer call by that type.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        if (text.front() == '-') {
          std::int64_t n = 0;
          if (std::from_chars(text.data(), end, n).ptr == end) return n;
        } else {
          std::uint64_t n = 0;
          if (std::from_chars(text.data(), end, n).ptr == end) return n;
        }
      }
      double d = 0;
      const auto result = std::from_chars(text.data(), end, d);
      if (result.ec == std::errc::result_out_of_range) {
        // Out of double range: an overflow reads as the signed infinity, an underflow as zero.
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && text[e + 1] == '-';
        const bool negative = text.front() == '-';
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (negative) d = -d;
      }
      return d;
    }
    case Kind::String:
      return value.as_string();
    case Kind::Array: {
      auto array = nlohmann::json::array();
      for (const auto& item : value.items()) array.push_back(to_dynamic(item));
      return array;
    }
    case Kind::Object: {
      auto object = nlohmann::json::object();
      // Assigning through the key means a repeated key keeps its last value. The default nlohmann
      // object sorts by key, so the source order of members is not kept.
      for (const auto& member : value.members()) object[member.key] = to_dynamic(member.value);
      return object;
    }
  }
  return nullptr;
}

void write_dynamic(Writer& writer, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return writer.null();
    case Type::boolean:
      return writer.boolean(value.get<bool>());
    case Type::number_integer:
      return writer.number(value.get<std::int64_t>());
    case Type::number_unsigned:
      return writer.number(value.get<std::uint64_t>());
    case Type::number_float:
      return writer.number(value.get<double>());
    case Type::string:
      return writer.string(value.get_ref<const std::string&>());
    case Type::binary:
      // JSON has no binary type, so the bytes 0x01 0xFF are written as the array [1,255].
      writer.begin_array();
      for (const auto byte : value.get_binary()) writer.number(static_cast<std::uint64_t>(byte));
      return writer.end_array();
    case Type::array:
      writer.begin_array();
      for (const auto& item : value) write_dynamic(writer, item);
      return writer.end_array();
    case Type::object:
      writer.begin_object();
      // Members come out in nlohmann's sorted key order, so equal sets of keys are written in the
      // same order however they were inserted.
      for (const auto& [key, item] : value.items()) {
        writer.key(key);
        write_dynamic(writer, item);
      }
      return writer.end_object();
  }
}

std::string to_compact_json(const nlohmann::json& value) {
  Writer writer(Style::Compact);
  write_dynamic(writer, value);
  return std::move(writer).take();
}

void transform_strings(nlohmann::json& value, const std::function<std::string(std::string_view)>& transform) {
  if (value.is_string()) {
    // `transform` gets a view into the string being replaced; its result is a complete string
    // before the assignment overwrites the old one.
    value = transform(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    // Iterating an object yields its values only, so keys are left untouched. Numbers, booleans
    // and nulls fall through unchanged.
    for (auto& item : value) transform_strings(item, transform);
  }
}

}  // namespace zarn::json
