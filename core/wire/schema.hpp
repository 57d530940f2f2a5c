#pragma once
// The tables that give records, variant records and enumerations their JSON form. Include this
// only in the .cpp file that defines a type's wire functions:
//
//   constexpr auto kNodeClaimJobResponse = wire::record<NodeClaimJobResponse>(
//       "NodeClaimJobResponse",
//       wire::field("job", &NodeClaimJobResponse::job, Written::OmitWhenNone, Read::NoneWhenAbsent));
//   ZARN_WIRE_RECORD_IMPL(NodeClaimJobResponse, kNodeClaimJobResponse)
//
// Records are written member by member in table order. On reading, unknown keys are skipped,
// a known key twice fails, fields not seen take their Read rule, and the array form (values in
// table order) is accepted too. A field's default is the value its member has in a
// default-constructed record, so the default lives with the type.

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/wire/codec.hpp"

namespace zarn::wire {

enum class Written : std::uint8_t {
  Always,         // always written; an absent optional is written as null
  OmitWhenNone,   // an absent optional leaves the key out
  OmitWhenEmpty,  // an empty list, map or text (or an absent optional) leaves the key out
};

enum class Read : std::uint8_t {
  Required,           // an absent key fails the read
  NoneWhenAbsent,     // an absent key or null gives none
  DefaultWhenAbsent,  // an absent key keeps the default; null fails like any wrong type
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
concept HasEmpty = requires(const T& v) {
  { v.empty() } -> std::convertible_to<bool>;
};

template <class Record, class Member, class MemberCodec = Codec<Member>>
struct Field {
  using record_type = Record;
  using member_type = Member;
  using codec = MemberCodec;

  std::string_view key;
  Member Record::*member;
  Written written;
  Read read;

  bool omitted(const Member& value) const {
    if constexpr (is_optional_v<Member>) {
      if (written != Written::Always && !value) return true;
      if constexpr (HasEmpty<typename Member::value_type>) {
        return written == Written::OmitWhenEmpty && value->empty();
      }
      return false;
    } else if constexpr (HasEmpty<Member>) {
      return written == Written::OmitWhenEmpty && value.empty();
    } else {
      return false;
    }
  }
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      Written written = Written::Always, Read read = Read::Required) {
  if (!is_optional_v<Member> && (written == Written::OmitWhenNone || read == Read::NoneWhenAbsent)) {
    throw "'none' rules need an optional field";  // compile-time error in a constant expression
  }
  return {key, member, written, read};
}

// A field with its own codec (a special encoding of one field).
template <class MemberCodec, class Record, class Member>
constexpr Field<Record, Member, MemberCodec> field_with(std::string_view key, Member Record::*member,
                                                        Written written = Written::Always,
                                                        Read read = Read::Required) {
  return {key, member, written, read};
}

template <class Record, class... Fields>
struct RecordSchema {
  std::string_view name;
  // Fewest values the array form may hold; the missing ones take their Read rule.
  std::size_t min_array_length;
  std::tuple<Fields...> fields;
};

template <class Record, class... Fields>
constexpr RecordSchema<Record, Fields...> record(std::string_view name, Fields... fields) {
  return {name, sizeof...(Fields), {fields...}};
}

template <class Record, class... Fields>
constexpr RecordSchema<Record, Fields...> record_with_min_length(std::string_view name, std::size_t min_length,
                                                                 Fields... fields) {
  return {name, min_length, {fields...}};
}

namespace detail {

// "struct NodeJob with 24 elements": what a length error expects of `record_text`.
std::string length_expectation(std::string_view record_text, std::size_t fields);
[[noreturn]] void fail_missing(std::string_view key, const json::Value& at);
[[noreturn]] void fail_duplicate(std::string_view key, const json::Value& at);

template <class Field>
void read_field(const Field& f, const json::Value& j, typename Field::record_type& out, const ReadContext& ctx) {
  if (f.read == Read::NoneWhenAbsent && j.is_null()) {
    (out.*f.member) = {};
    return;
  }
  Field::codec::read(j, out.*f.member, ctx);
}

template <class Field>
void finish_absent(const Field& f, const json::Value& object) {
  if (f.read == Read::Required) fail_missing(f.key, object);
}

}  // namespace detail

namespace detail {
template <class Record, class Field>
void write_member(json::Writer& w, const Record& v, const Field& field) {
  const auto& value = v.*field.member;
  if (field.omitted(value)) return;
  w.key(field.key);
  Field::codec::write(w, value);
}
}  // namespace detail

template <class Record, class... Fields>
void write_record_members(json::Writer& w, const Record& v, const RecordSchema<Record, Fields...>& schema) {
  std::apply([&](const auto&... f) { (detail::write_member(w, v, f), ...); }, schema.fields);
}

template <class Record, class... Fields>
void write_record(json::Writer& w, const Record& v, const RecordSchema<Record, Fields...>& schema) {
  w.begin_object();
  write_record_members(w, v, schema);
  w.end_object();
}

// Reads the members of an object into `out`, which starts default-constructed.
template <class Record, class... Fields>
void read_record_members(const json::Value& j, Record& out, const RecordSchema<Record, Fields...>& schema,
                         const ReadContext& ctx, std::string_view skip_key = {}) {
  constexpr std::size_t kCount = sizeof...(Fields);
  std::array<bool, kCount> seen{};
  const std::array<std::string_view, kCount> keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; }, schema.fields);
  for (const auto& member : j.members()) {
    if (!skip_key.empty() && member.key == skip_key) continue;
    const auto found = std::find(keys.begin(), keys.end(), member.key);
    if (found == keys.end()) continue;
    const auto index = static_cast<std::size_t>(found - keys.begin());
    if (seen[index]) detail::fail_duplicate(member.key, member.value);
    seen[index] = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? detail::read_field(std::get<I>(schema.fields), member.value, out, ctx) : void()), ...);
    }(std::make_index_sequence<kCount>{});
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((seen[I] ? void() : detail::finish_absent(std::get<I>(schema.fields), j)), ...);
  }(std::make_index_sequence<kCount>{});
}

// Reads the array form, values in table order, into `out`, which starts default-constructed.
// `record_text` names the record in a length error ("struct NodeJob"); empty means its own name.
template <class Record, class... Fields>
void read_record_items(const json::Value& at, std::span<const json::Value> items, Record& out,
                       const RecordSchema<Record, Fields...>& schema, const ReadContext& ctx,
                       std::string_view record_text = {}) {
  constexpr std::size_t kCount = sizeof...(Fields);
  if (items.size() < schema.min_array_length || items.size() > kCount) {
    const std::string own = fmt::format("struct {}", schema.name);
    fail(ErrorKind::InvalidLength,
         fmt::format("invalid length {}, expected {}", items.size(),
                     detail::length_expectation(record_text.empty() ? own : record_text, kCount)),
         at);
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I < items.size() ? detail::read_field(std::get<I>(schema.fields), items[I], out, ctx) : void()), ...);
  }(std::make_index_sequence<kCount>{});
}

template <class Record, class... Fields>
void read_record(const json::Value& j, Record& out, const RecordSchema<Record, Fields...>& schema,
                 const ReadContext& ctx) {
  Record result{};
  if (j.kind() == json::Kind::Object) {
    read_record_members(j, result, schema, ctx);
  } else if (j.kind() == json::Kind::Array) {
    read_record_items(j, j.items(), result, schema, ctx);
  } else {
    fail_type(j, fmt::format("struct {}", schema.name));
  }
  out = std::move(result);
}

// Enumerations.

template <class E>
struct EnumEntry {
  E value;
  std::string_view variant;  // CamelCase, for the program's own texts
  std::string_view wire;     // snake_case JSON string
};

template <class E, std::size_t N>
struct EnumSchema {
  std::string_view name;
  std::array<EnumEntry<E>, N> entries;

  const EnumEntry<E>* find(E value) const noexcept {
    for (const auto& entry : entries) {
      if (entry.value == value) return &entry;
    }
    return nullptr;
  }
  const EnumEntry<E>* find_wire(std::string_view wire) const noexcept {
    for (const auto& entry : entries) {
      if (entry.wire == wire) return &entry;
    }
    return nullptr;
  }
};

template <class E, std::size_t N>
constexpr EnumSchema<E, N> enumeration(std::string_view name, const EnumEntry<E> (&entries)[N]) {
  EnumSchema<E, N> schema{name, {}};
  for (std::size_t i = 0; i < N; ++i) schema.entries[i] = entries[i];
  return schema;
}

namespace detail {
// "unknown variant `x`, expected one of `a`, `b`"
[[noreturn]] void fail_unknown_variant(std::string_view found, const std::vector<std::string_view>& accepted,
                                       const json::Value& at);
// The wire string of an enumeration value: a JSON string, or an object with exactly one member
// whose key is the name and whose value is null (or {} inside a buffered payload).
std::string_view enum_wire_text(const json::Value& j, std::string_view enum_name, const ReadContext& ctx);
}  // namespace detail

template <class E, std::size_t N>
void read_enum(const json::Value& j, E& out, const EnumSchema<E, N>& schema, const ReadContext& ctx) {
  const std::string_view text = detail::enum_wire_text(j, schema.name, ctx);
  if (const auto* entry = schema.find_wire(text)) {
    out = entry->value;
    return;
  }
  std::vector<std::string_view> accepted;
  for (const auto& entry : schema.entries) accepted.push_back(entry.wire);
  detail::fail_unknown_variant(text, accepted, j);
}

// Variant records.

template <class Alternative>
struct Tag {
  using type = Alternative;
  std::string_view name;
  // Set for a variant whose fields belong to the variant itself rather than to a record of
  // its own: errors about its content then name it "struct variant Record::Variant".
  std::string_view variant;
};

template <class Alternative>
constexpr Tag<Alternative> tag(std::string_view name, std::string_view variant = {}) {
  return {name, variant};
}

// A record that is one of several records, told apart by a tag member ("kind") holding the
// variant's name; the alternative's members stand beside the tag in one object. The array
// form holds the tag first, then the alternative's own array form. An alternative may be boxed.
template <class Record, class Variant, class... Alternatives>
struct TaggedSchema {
  std::string_view name;
  std::string_view tag_key;
  Variant Record::*member;
  std::tuple<Tag<Alternatives>...> tags;
  // The whole value is buffered before the alternative is read from it, which lets the
  // enumerations inside take `{}` for null (ReadContext::buffered_payload).
  bool buffers_payload = false;

  constexpr TaggedSchema with_buffered_payload() const {
    TaggedSchema copy = *this;
    copy.buffers_payload = true;
    return copy;
  }
};

template <class Record, class... Alternatives>
constexpr TaggedSchema<Record, std::variant<Alternatives...>, Alternatives...> tagged(
    std::string_view name, std::string_view tag_key, std::variant<Alternatives...> Record::*member,
    Tag<Alternatives>... tags) {
  return {name, tag_key, member, {tags...}};
}

template <class Record, class Variant, class... Alternatives>
void write_tagged(json::Writer& w, const Record& v, const TaggedSchema<Record, Variant, Alternatives...>& schema) {
  const auto& variant = v.*schema.member;
  w.begin_object();
  w.key(schema.tag_key);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((variant.index() == I ? (w.string(std::get<I>(schema.tags).name),
                              Members<Alternatives>::write(w, std::get<I>(variant)))
                           : void()),
     ...);
  }(std::make_index_sequence<sizeof...(Alternatives)>{});
  w.end_object();
}

namespace detail {
// The tag member of an object form; anything but an object fails.
const json::Value& tag_member(const json::Value& j, std::string_view record_name, std::string_view tag_key);
// The tag of an array form; an empty array fails.
const json::Value& first_item(const json::Value& j, std::string_view record_name);
}

template <class Record, class Variant, class... Alternatives>
void read_tagged(const json::Value& j, Record& out, const TaggedSchema<Record, Variant, Alternatives...>& schema,
                 const ReadContext& ctx) {
  const bool array_form = j.kind() == json::Kind::Array;
  const json::Value& tag_value =
      array_form ? detail::first_item(j, schema.name) : detail::tag_member(j, schema.name, schema.tag_key);
  if (tag_value.kind() != json::Kind::String) fail_type(tag_value, "variant identifier");
  const std::string& name = tag_value.as_string();
  ReadContext payload_ctx = ctx;
  if (schema.buffers_payload) payload_ctx.buffered_payload = true;
  bool matched = false;
  Record result{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& tag = std::get<I>(schema.tags);
          if (matched || tag.name != name) return;
          matched = true;
          using Alternative = std::variant_alternative_t<I, Variant>;
          Alternative alternative{};
          if (array_form) {
            const std::string record_text =
                tag.variant.empty() ? std::string() : fmt::format("struct variant {}::{}", schema.name, tag.variant);
            Members<Alternative>::read_items(j, j.items().subspan(1), alternative, payload_ctx, record_text);
          } else {
            Members<Alternative>::read(j, alternative, payload_ctx, schema.tag_key);
          }
          (result.*schema.member).template emplace<I>(std::move(alternative));
        }(),
        ...);
  }(std::make_index_sequence<sizeof...(Alternatives)>{});
  if (!matched) {
    std::vector<std::string_view> accepted;
    std::apply([&](const auto&... t) { (accepted.push_back(t.name), ...); }, schema.tags);
    detail::fail_unknown_variant(name, accepted, tag_value);
  }
  out = std::move(result);
}

// A record that is one of several forms tried in order; the first that reads wins.
template <class Record, class Variant>
struct UntaggedSchema {
  std::string_view name;
  Variant Record::*member;
};

template <class Record, class... Alternatives>
constexpr UntaggedSchema<Record, std::variant<Alternatives...>> untagged(
    std::string_view name, std::variant<Alternatives...> Record::*member) {
  return {name, member};
}

template <class Record, class Variant>
void write_untagged(json::Writer& w, const Record& v, const UntaggedSchema<Record, Variant>& schema) {
  std::visit([&](const auto& alternative) { write(w, alternative); }, v.*schema.member);
}

template <class Record, class Variant>
void read_untagged(const json::Value& j, Record& out, const UntaggedSchema<Record, Variant>& schema,
                   const ReadContext& ctx) {
  bool matched = false;
  Record result{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if (matched) return;
          using Alternative = std::variant_alternative_t<I, Variant>;
          Alternative alternative{};
          try {
            Codec<Alternative>::read(j, alternative, ctx);
          } catch (const WireError&) {
            return;
          }
          matched = true;
          (result.*schema.member).template emplace<I>(std::move(alternative));
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!matched) {
    fail(ErrorKind::InvalidValue, fmt::format("data did not match any variant of untagged enum {}", schema.name), j);
  }
  out = std::move(result);
}

}  // namespace zarn::wire

// Defines the functions declared by ZARN_WIRE_RECORD from a record() table.
#define ZARN_WIRE_RECORD_IMPL(Type, schema)                                                                 \
  void wire_write(::zarn::json::Writer& w, const Type& v) { ::zarn::wire::write_record(w, v, schema); }   \
  void wire_read(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx) {          \
    ::zarn::wire::read_record(j, out, schema, ctx);                                                         \
  }                                                                                                         \
  void wire_write_members(::zarn::json::Writer& w, const Type& v) {                                         \
    ::zarn::wire::write_record_members(w, v, schema);                                                       \
  }                                                                                                         \
  void wire_read_members(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx,    \
                         std::string_view skip_key) {                                                       \
    ::zarn::wire::read_record_members(j, out, schema, ctx, skip_key);                                       \
  }                                                                                                         \
  void wire_read_items(const ::zarn::json::Value& at, std::span<const ::zarn::json::Value> items, Type& out, \
                       const ::zarn::wire::ReadContext& ctx, std::string_view record_text) {                \
    ::zarn::wire::read_record_items(at, items, out, schema, ctx, record_text);                              \
  }

// Defines the functions declared by ZARN_WIRE_RECORD from a tagged() or untagged() table.
#define ZARN_WIRE_TAGGED_IMPL(Type, schema)                                                                 \
  void wire_write(::zarn::json::Writer& w, const Type& v) { ::zarn::wire::write_tagged(w, v, schema); }   \
  void wire_read(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx) {          \
    ::zarn::wire::read_tagged(j, out, schema, ctx);                                                         \
  }
#define ZARN_WIRE_UNTAGGED_IMPL(Type, schema)                                                               \
  void wire_write(::zarn::json::Writer& w, const Type& v) { ::zarn::wire::write_untagged(w, v, schema); } \
  void wire_read(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx) {          \
    ::zarn::wire::read_untagged(j, out, schema, ctx);                                                       \
  }

// Defines the functions declared by ZARN_WIRE_ENUM from an enumeration() table.
#define ZARN_WIRE_ENUM_IMPL(Type, schema)                                                                   \
  void wire_write(::zarn::json::Writer& w, Type v) { w.string(wire_name(v)); }                             \
  void wire_read(const ::zarn::json::Value& j, Type& out, const ::zarn::wire::ReadContext& ctx) {          \
    ::zarn::wire::read_enum(j, out, schema, ctx);                                                           \
  }                                                                                                         \
  std::string_view variant_name(Type v) noexcept {                                                          \
    const auto* entry = schema.find(v);                                                                     \
    return entry ? entry->variant : std::string_view("?");                                                  \
  }                                                                                                         \
  std::string_view wire_name(Type v) noexcept {                                                             \
    const auto* entry = schema.find(v);                                                                     \
    return entry ? entry->wire : std::string_view("?");                                                     \
  }                                                                                                         \
  bool from_wire_name(std::string_view name, Type& out) noexcept {                                          \
    const auto* entry = schema.find_wire(name);                                                             \
    if (entry == nullptr) return false;                                                                     \
    out = entry->value;                                                                                     \
    return true;                                                                                            \
  }
