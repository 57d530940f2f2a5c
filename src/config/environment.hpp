#pragma once
// Environment variables: where the option parser, the agent environment file loader and the
// switch readers look them up, and the one set of spellings that every switch accepts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::config {

// The process environment (read afresh at every lookup), or a fixed set of variables.
// Thread-safe: the agent never changes its own environment.
class Environment {
 public:
  using Variables = std::map<std::string, std::string, std::less<>>;

  static const Environment& process();
  static Environment fixed(Variables variables);

  // The value as the environment holds it (any bytes), or none when unset.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when it is set and valid UTF-8; none otherwise.
  std::optional<std::string> text(std::string_view name) const;

 private:
  Environment() = default;
  std::optional<Variables> fixed_;
};

// "1", "y", "yes", "on", "true" / "0", "n", "no", "off", "false", trimmed, ASCII case folded.
std::optional<bool> parse_bool_env_value(std::string_view text);

// True unless the variable reads as one of the false words.
bool env_flag(std::string_view name, const Environment& env = Environment::process());
// False unless the variable reads "1", "on", "yes" or "true" ("y" is not enough here).
bool is_truthy_env_var(std::string_view name, const Environment& env = Environment::process());
// The variable as a positive number ("+" and leading zeros allowed, trimmed); none for 0,
// for anything that is not a plain decimal number, and for values above 64 bits.
std::optional<std::uint64_t> parse_optional_env_u64(std::string_view name,
                                                    const Environment& env = Environment::process());
// PATH as it stands, empty when unset: what the tool probes' kept outcomes are keyed on.
std::string search_path(const Environment& env = Environment::process());

}  // namespace zarn::config
