#pragma once
// core/types: small value types used across the program (UUIDs, UTC instants).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
  // "urn:uuid:" followed by it; hex digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID from the operating system's random source.
  static Uuid random_v4();

  // Lower-case hyphenated form.
  std::string to_string() const;
  // Lower-case 32 hex digits without hyphens.
  std::string to_simple_string() const;

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept { return *this == Uuid{}; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zarn
