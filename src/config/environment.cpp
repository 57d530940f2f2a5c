/*
 * Looks variables up in the process environment or in a fixed map, and reads their text as
 * switches and numbers. Lookups go through raw(), which text() narrows to valid UTF-8. The switch
 * and number readers build on text(), so bytes that are not UTF-8 count as unset for them, while
 * the PATH lookup keeps the bytes as they are.
 */
#include "src/config/environment.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::config {
namespace {

constexpr std::array<std::string_view, 5> kTrueWords{"1", "y", "yes", "on", "true"};
constexpr std::array<std::string_view, 5> kFalseWords{"0", "n", "no", "off", "false"};
constexpr std::array<std::string_view, 4> kTruthyWords{"1", "on", "yes", "true"};

// The trimmed, ASCII-lowered word of a variable; none when unset or not UTF-8.
std::optional<std::string> env_word(std::string_view name, const Environment& env) {
  const auto value = env.text(name);
  if (!value) return std::nullopt;
  return text::ascii_lowercase(text::trim(*value));
}

}  // namespace

const Environment& Environment::process() {
  // Its fixed_ stays empty, which is what sends raw() to getenv.
  static const Environment instance;
  return instance;
}

Environment Environment::fixed(Variables variables) {
  Environment env;
  env.fixed_ = std::move(variables);
  return env;
}

std::optional<std::string> Environment::raw(std::string_view name) const {
  // A fixed set answers alone, even when it is empty: a name missing from it is unset, whatever
  // the process environment holds.
  if (fixed_) {
    const auto it = fixed_->find(name);
    if (it == fixed_->end()) return std::nullopt;
    return it->second;
  }
  // Variable names are short: a buffer on the stack spares an allocation per lookup.
  char buffer[128];
  std::string long_name;
  const char* c_name = buffer;
  // Strictly less, to leave room for the terminator: a name of 127 characters fits the buffer, one
  // of 128 goes to the string.
  if (name.size() < sizeof buffer) {
    name.copy(buffer, name.size());
    buffer[name.size()] = '\0';
  } else {
    long_name.assign(name);
    c_name = long_name.c_str();
  }
  const char* value = std::getenv(c_name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  if (!value || !json::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool_env_value(std::string_view value) {
  const std::string word = text::ascii_lowercase(text::trim(value));
  if (text::is_one_of(word, kTrueWords)) return true;
  if (text::is_one_of(word, kFalseWords)) return false;
  return std::nullopt;
}

bool env_flag(std::string_view name, const Environment& env) {
  const auto value = env.text(name);
  // Unset and unrecognised both mean on: an empty value matches neither word list, so value_or
  // turns it into true.
  return !value || parse_bool_env_value(*value).value_or(true);
}

bool is_truthy_env_var(std::string_view name, const Environment& env) {
  const auto word = env_word(name, env);
  return word && text::is_one_of(*word, kTruthyWords);
}

std::string search_path(const Environment& env) { return env.raw("PATH").value_or(""); }

std::optional<std::uint64_t> parse_optional_env_u64(std::string_view name, const Environment& env) {
  const auto value = env.text(name);
  if (!value) return std::nullopt;
  const auto number = text::parse_unsigned(text::trim(*value), UINT64_MAX);
  // Zero gives the same answer as an unset variable, so callers cannot tell the two apart.
  if (!number || *number == 0) return std::nullopt;
  return number;
}

}  // namespace zarn::config
