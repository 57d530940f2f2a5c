#pragma once
// The option table: one row per `Cli` field, in declaration order, with its default text, help
// text and whether the agent environment file may supply it. The parser, the help output and
// the agent environment file loader all walk this one table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "src/config/cli.hpp"

namespace zarn::config {

// The `Cli` member an option fills; the alternative is its value type.
using FieldRef = std::variant<std::string Cli::*, std::optional<std::string> Cli::*, std::uint16_t Cli::*,
                              std::optional<std::uint16_t> Cli::*, std::uint32_t Cli::*,
                              std::optional<std::uint32_t> Cli::*, std::uint64_t Cli::*, float Cli::*, bool Cli::*>;

struct OptionSpec {
  std::string_view id;  // the field name; flag, variable and value name derive from it
  FieldRef field;
  // Read like a user's value when neither flag nor variable is given; none for an optional
  // field, which then stays absent.
  std::optional<std::string_view> default_text;
  bool hide_default = false;  // an empty default that the help does not show
  std::string_view help;      // empty: listed without a description
  bool env_file = false;      // the agent environment file may fill it
  bool secret = false;        // its value is never shown

  bool is_flag() const noexcept { return std::holds_alternative<bool Cli::*>(field); }
  std::string flag() const;        // "--node-name"
  std::string variable() const;    // "ZARN_NODE_NAME"
  std::string value_name() const;  // "NODE_NAME"
  // The flag as the help and error messages show it: "--node-name <NODE_NAME>".
  std::string usage() const;
};

// Built once per process (the default texts with it) and shared, thread-safe.
std::span<const OptionSpec> option_table();
const OptionSpec* find_option_by_long_name(std::string_view long_name);

// How a flag's value is spelled: the parser wants exactly "true" or "false"; the agent
// environment file takes every spelling of parse_bool_env_value.
enum class FlagSpelling { Exact, Lenient };

// Reads `value` by the option's type and stores it in `cli`. Returns the reason when the value
// does not read (the field is left as it was). `value` must be valid UTF-8.
std::optional<std::string> store_option_value(Cli& cli, const OptionSpec& row, std::string_view value,
                                              FlagSpelling spelling);

}  // namespace zarn::config
