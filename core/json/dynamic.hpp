#pragma once
// A dynamic JSON value (nlohmann::json, whose objects keep their keys in ascending byte
// order) that records can hold without pulling the whole nlohmann header into every
// translation unit. Include <nlohmann/json.hpp> where the value is inspected or built.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

namespace zarn::json {

class Value;
class Writer;

class DynamicValue {
 public:
  DynamicValue();  // JSON null
  DynamicValue(const nlohmann::json& value);  // NOLINT: implicit on purpose, like a value
  DynamicValue(nlohmann::json&& value);       // NOLINT
  DynamicValue(const DynamicValue& other);
  DynamicValue(DynamicValue&& other) noexcept;
  DynamicValue& operator=(const DynamicValue& other);
  DynamicValue& operator=(DynamicValue&& other) noexcept;
  ~DynamicValue();

  const nlohmann::json& get() const noexcept { return *value_; }
  nlohmann::json& get() noexcept { return *value_; }

  bool operator==(const DynamicValue& other) const;

 private:
  std::unique_ptr<nlohmann::json> value_;  // never null
};

// A parsed tree as a dynamic value: integers that fit 64 bits stay integers, other numbers
// become doubles; of repeated keys in one object the last wins.
nlohmann::json to_dynamic(const Value& value);

// Writes a dynamic value (keys in its own, sorted order).
void write_dynamic(Writer& writer, const nlohmann::json& value);

// The value as compact JSON text, written as write_dynamic writes it.
std::string to_compact_json(const nlohmann::json& value);

// Replaces every string in `value`, at any depth, by `transform` of it; object keys stay.
void transform_strings(nlohmann::json& value, const std::function<std::string(std::string_view)>& transform);

}  // namespace zarn::json
