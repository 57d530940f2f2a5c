#pragma once
// Counters and limits that stop at the largest value instead of wrapping: a figure that
// overflows is reported as "very large", never as a small number.

#include <cstdint>
#include <limits>

namespace zarn {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace zarn
