#pragma once
// core/wire: how typed values travel as JSON. `Codec<T>` writes and reads one value of T;
// records and enumerations get theirs from the tables in their own .cpp files (see
// schema.hpp), declared in their headers with ZARN_WIRE_RECORD / ZARN_WIRE_ENUM.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/dynamic.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/types/box.hpp"
#include "core/types/utc_time.hpp"
#include "core/types/uuid.hpp"

namespace zarn::wire {

using json::ErrorKind;
using json::WireError;

struct ReadContext {
  // Inside a payload that a variant record buffers whole before it reads it (see
  // TaggedSchema::with_buffered_payload): an enumeration given in its one-member-object form
  // may hold `{}` instead of null there.
  bool buffered_payload = false;
};

// "invalid type: <found>, expected <expected>"
[[noreturn]] void fail_type(const json::Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
[[noreturn]] void fail_value(const json::Value& found, std::string_view expected);
[[noreturn]] void fail(ErrorKind kind, std::string message, const json::Value& at);

// Records and enumerations: found by argument-dependent lookup in the type's namespace.
template <class T>
struct Codec {
  static void write(json::Writer& w, const T& v) { wire_write(w, v); }
  static void read(const json::Value& j, T& out, const ReadContext& ctx) { wire_read(j, out, ctx); }
};

#define ZARN_WIRE_SCALAR_CODEC(Type)                                                    \
  template <>                                                                           \
  struct Codec<Type> {                                                                  \
    static void write(json::Writer& w, const Type& v);                                 \
    static void read(const json::Value& j, Type& out, const ReadContext& ctx);         \
  };
ZARN_WIRE_SCALAR_CODEC(bool)
ZARN_WIRE_SCALAR_CODEC(std::uint8_t)
ZARN_WIRE_SCALAR_CODEC(std::uint16_t)
ZARN_WIRE_SCALAR_CODEC(std::uint32_t)
ZARN_WIRE_SCALAR_CODEC(std::uint64_t)
ZARN_WIRE_SCALAR_CODEC(std::int32_t)
ZARN_WIRE_SCALAR_CODEC(std::int64_t)
ZARN_WIRE_SCALAR_CODEC(float)
ZARN_WIRE_SCALAR_CODEC(double)
ZARN_WIRE_SCALAR_CODEC(std::string)
ZARN_WIRE_SCALAR_CODEC(Uuid)
ZARN_WIRE_SCALAR_CODEC(UtcTime)
ZARN_WIRE_SCALAR_CODEC(json::DynamicValue)
#undef ZARN_WIRE_SCALAR_CODEC

// An absent value is written as null; null reads as none.
template <class T>
struct Codec<std::optional<T>> {
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void read(const json::Value& j, std::optional<T>& out, const ReadContext& ctx) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::read(j, value, ctx);
    out = std::move(value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static void read(const json::Value& j, std::vector<T>& out, const ReadContext& ctx) {
    if (j.kind() != json::Kind::Array) fail_type(j, "a sequence");
    std::vector<T> result;
    result.reserve(j.items().size());
    for (const auto& item : j.items()) Codec<T>::read(item, result.emplace_back(), ctx);
    out = std::move(result);
  }
};

// Keys in ascending byte order; of repeated keys the last wins.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(json::Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
  static void read(const json::Value& j, std::map<std::string, T>& out, const ReadContext& ctx) {
    if (j.kind() != json::Kind::Object) fail_type(j, "a map");
    std::map<std::string, T> result;
    for (const auto& member : j.members()) {
      T item{};
      Codec<T>::read(member.value, item, ctx);
      result.insert_or_assign(member.key, std::move(item));
    }
    out = std::move(result);
  }
};

// A boxed value has the JSON form of the value itself.
template <class T>
struct Codec<Box<T>> {
  static void write(json::Writer& w, const Box<T>& v) { Codec<T>::write(w, *v); }
  static void read(const json::Value& j, Box<T>& out, const ReadContext& ctx) { Codec<T>::read(j, *out, ctx); }
};

// The members of a record without the braces around them: how an alternative of a tagged
// variant record stands beside the tag.
template <class T>
struct Members {
  static void write(json::Writer& w, const T& v) { wire_write_members(w, v); }
  static void read(const json::Value& j, T& out, const ReadContext& ctx, std::string_view skip_key) {
    wire_read_members(j, out, ctx, skip_key);
  }
  static void read_items(const json::Value& at, std::span<const json::Value> items, T& out, const ReadContext& ctx,
                         std::string_view record_text) {
    wire_read_items(at, items, out, ctx, record_text);
  }
};

template <class T>
struct Members<Box<T>> {
  static void write(json::Writer& w, const Box<T>& v) { Members<T>::write(w, *v); }
  static void read(const json::Value& j, Box<T>& out, const ReadContext& ctx, std::string_view skip_key) {
    Members<T>::read(j, *out, ctx, skip_key);
  }
  static void read_items(const json::Value& at, std::span<const json::Value> items, Box<T>& out,
                         const ReadContext& ctx, std::string_view record_text) {
    Members<T>::read_items(at, items, *out, ctx, record_text);
  }
};

// Whole documents.

template <class T>
void write(json::Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json(const T& value) {
  json::Writer w(json::Style::Compact);
  Codec<T>::write(w, value);
  return std::move(w).take();
}

template <class T>
std::string to_json_pretty(const T& value) {
  json::Writer w(json::Style::Pretty);
  Codec<T>::write(w, value);
  return std::move(w).take();
}

template <class T>
T from_value(const json::Value& tree, const ReadContext& ctx = {}) {
  T value{};
  Codec<T>::read(tree, value, ctx);
  return value;
}

// Reads exactly one JSON document as T; throws json::WireError and produces nothing on failure.
template <class T>
T from_json(std::string_view text, const ReadContext& ctx = {}) {
  return from_value<T>(json::parse(text), ctx);
}

}  // namespace zarn::wire

// Declares the wire functions of a record or variant record next to its type (same namespace).
#define ZARN_WIRE_RECORD(Type)                                                                     \
  void wire_write(::zarn::json::Writer& w, const Type& v);                                        \
  void wire_read(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx); \
  /* Members only, for records that are a variant of a tagged record. */                         \
  void wire_write_members(::zarn::json::Writer& w, const Type& v);                                \
  void wire_read_members(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx, \
                         std::string_view skip_key);                                              \
  /* The array form from its values, as the rest of a tagged record's array after the tag. */    \
  void wire_read_items(const ::zarn::json::Value& at, std::span<const ::zarn::json::Value> items, Type& out, \
                       const ::zarn::wire::ReadContext& ctx, std::string_view record_text)

// Declares an enumeration's wire functions and its names: `variant_name` (the CamelCase name the
// program prints in its own texts) and `wire_name` (the JSON string). fmt prints the variant name.
#define ZARN_WIRE_ENUM(Type)                                                                       \
  void wire_write(::zarn::json::Writer& w, Type v);                                               \
  void wire_read(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx);  \
  std::string_view variant_name(Type v) noexcept;                                                 \
  std::string_view wire_name(Type v) noexcept;                                                    \
  bool from_wire_name(std::string_view name, Type& out) noexcept

namespace zarn::wire {

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { variant_name(e) } -> std::convertible_to<std::string_view>;
};

template <NamedEnum E>
std::optional<E> parse_wire_name(std::string_view name) {
  E value{};
  if (from_wire_name(name, value)) return value;
  return std::nullopt;
}

}  // namespace zarn::wire

template <zarn::wire::NamedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(E value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(variant_name(value), ctx);
  }
};
