#include "src/control_plane/pin.hpp"

#include "core/error/error.hpp"

namespace zarn::control_plane {

std::string normalize_sha256_pin(std::string_view text) {
  std::string out;
  out.reserve(64);
  for (char c : text) {
    switch (c) {
      case '\t': case '\n': case '\f': case '\r': case ' ': case ':':
        continue;
      default:
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  // Length first, in bytes: a multi-byte character in 64 bytes is reported as not hexadecimal.
  if (out.size() != 64) throw Error("expected exactly 64 hexadecimal characters");
  for (char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw Error("expected only hexadecimal characters");
  }
  return out;
}

}  // namespace zarn::control_plane
