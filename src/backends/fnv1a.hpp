#pragma once
// 64-bit FNV-1a: the cheap, stable hash that picks a resident slot or worker for a cache key.

#include <cstdint>
#include <string_view>

namespace zarn::backends {

constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace zarn::backends
