/*
 * Locates and parses the agent env file. read_agent_env_file turns the text into a map of unquoted
 * values without terminal control sequences, and env_file_value takes one of them out, expanding a
 * home reference only at that point, so the map still holds "$HOME/x" as written. The path comes
 * from the environment variable when it is set, else from the directory of the default session
 * path.
 */
#include "src/config/agent_env_file.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/paths.hpp"

namespace zarn::config {
namespace {

// Joins HOME and the rest as paths join (an absolute rest wins); the result as text.
std::string home_joined(std::string_view home, std::string_view rest) {
  return json::utf8::to_valid_lossy((std::filesystem::path(home) / std::filesystem::path(rest)).native());
}

// Only a reference at the start, followed by nothing or a slash, counts: "$HOMEX" and "~x" stay as
// they are, and so do the $HOME forms when HOME is unset.
std::string expand_home_reference(std::string_view value) {
  if (value == "~" || value.starts_with("~/")) return json::utf8::to_valid_lossy(paths::expand_path(value).native());
  const char* home = std::getenv("HOME");
  for (const std::string_view prefix : {"$HOME", "${HOME}"}) {
    if (value == prefix) return home != nullptr ? json::utf8::to_valid_lossy(home) : std::string(value);
    if (value.starts_with(prefix) && value.substr(prefix.size()).starts_with('/')) {
      // The slash is dropped so that the rest is a relative path: "$HOME/x" with HOME=/h gives
      // "/h/x".
      return home != nullptr ? home_joined(home, value.substr(prefix.size() + 1)) : std::string(value);
    }
  }
  return std::string(value);
}

}  // namespace

// Inside single quotes, '\'' is how the file's writer spells a single quote; nothing else is
// unescaped.
std::string unquote_agent_env_value(std::string_view value) {
  // A lone quote is both first and last character, so the length test keeps it as text.
  if (value.size() < 2 || (value.front() != '\'' && value.front() != '"') || value.back() != value.front()) {
    return std::string(value);
  }
  const char quote = value.front();
  value = value.substr(1, value.size() - 2);
  if (quote == '"') return std::string(value);
  std::string out;
  constexpr std::string_view kEscapedQuote = "'\\''";
  for (std::size_t i = 0; i < value.size();) {
    // For 'it'\''s' the inner text is it'\''s: at i = 2 the four characters match, one quote is
    // written and i becomes 6.
    if (value.substr(i).starts_with(kEscapedQuote)) {
      out += '\'';
      i += kEscapedQuote.size();
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::optional<std::filesystem::path> agent_env_path_from_env(const Environment& env) {
  const auto value = env.raw("ZARN_AGENT_ENV_FILE");
  if (!value) return std::nullopt;
  return paths::expand_path(json::utf8::to_valid_lossy(*value));
}

std::filesystem::path default_agent_config_dir() {
  return paths::parent_dir(paths::default_session_path()).value_or(".");
}

std::filesystem::path agent_env_file_path(const Environment& env) {
  return agent_env_path_from_env(env).value_or(default_agent_config_dir() / "agent.env");
}

AgentEnvMap read_agent_env_file(const std::filesystem::path& path) {
  const std::string content =
      with_context(fmt::format("failed to read agent env file {}", path.string()), [&] { return paths::read_agent_file(path); });
  AgentEnvMap values;
  std::size_t line_number = 0;
  for (std::string_view line : text::split_lines(content)) {
    // Counted before blank lines and comments are skipped, so that an error names the line as an
    // editor numbers it.
    ++line_number;
    line = text::trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = text::trim_start(line.substr(7));

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw Error(fmt::format("invalid agent env line {} in {}: expected KEY=value", line_number, path.string()));
    }
    const std::string_view key = text::trim(line.substr(0, eq));
    if (key.empty()) throw Error(fmt::format("invalid agent env line {} in {}: key is empty", line_number, path.string()));
    // A value can reach a terminal (log lines, the doctor's report): it must not drive it.
    const std::string value = unquote_agent_env_value(text::trim(line.substr(eq + 1)));
    values.insert_or_assign(std::string(key), text::strip_terminal_control_sequences(value));
  }
  return values;
}

std::optional<std::string> env_file_value(const AgentEnvMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  // Blanks inside quotes survive the reader, so a value such as ' ' is trimmed here and counts as
  // none.
  const std::string_view value = text::trim(it->second);
  if (value.empty()) return std::nullopt;
  return expand_home_reference(value);
}

}  // namespace zarn::config
