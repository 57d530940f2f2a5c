#include "core/crypto/sha256_pin.hpp"

#include <algorithm>

#include "core/error/error.hpp"

namespace zarn::crypto {

std::string normalize_sha256_pin(std::string_view text) {
  std::string pin;
  pin.reserve(64);
  for (const char c : text) {
    // Only the separators people paste fingerprints with; other white space is an error.
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':') continue;
    pin += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (pin.size() != 64) throw Error("expected exactly 64 hexadecimal characters");
  const bool hex = std::all_of(pin.begin(), pin.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) throw Error("expected only hexadecimal characters");
  return pin;
}

}  // namespace zarn::crypto
