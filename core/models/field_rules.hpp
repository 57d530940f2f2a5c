#pragma once
// Short names for the member rules that the larger record tables of this folder use on almost
// every line; one definition so that tables built in one translation unit do not clash.

#include "core/wire/schema.hpp"

namespace zarn::models::field_rules {

inline constexpr auto kOmit = wire::Written::OmitWhenNone;
inline constexpr auto kNone = wire::Read::NoneWhenAbsent;
inline constexpr auto kAlways = wire::Written::Always;
inline constexpr auto kDefault = wire::Read::DefaultWhenAbsent;

}  // namespace zarn::models::field_rules
