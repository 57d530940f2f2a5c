#pragma once
// A typed value as a dynamic JSON value (keys in ascending order), through the writer so the
// members, omissions and encodings are exactly those of the record's JSON form.

#include <nlohmann/json.hpp>

#include "core/wire/codec.hpp"

namespace zarn::wire {

template <class T>
nlohmann::json to_value(const T& value) {
  return nlohmann::json::parse(to_json(value));
}

}  // namespace zarn::wire
