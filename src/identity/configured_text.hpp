#pragma once
// Identity texts from the configuration as the control plane gets them (wallet address, fleet
// id, build fingerprint and channel, stake proof): trimmed, and absent when blank.

#include <optional>
#include <string>

#include "core/text/text.hpp"

namespace zarn::identity {

inline std::optional<std::string> configured_identity_text(const std::string& text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

inline std::optional<std::string> configured_identity_text(const std::optional<std::string>& text) {
  return text ? configured_identity_text(*text) : std::nullopt;
}

}  // namespace zarn::identity
