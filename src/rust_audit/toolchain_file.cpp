/*
 * Reads just enough TOML to find two keys, without a full parser. Trimmed text with no newline,
 * "=" or "[" is taken whole as the name; other text is scanned line by line, the current table's
 * name being joined to each key with a dot. Both routes end in the same name check.
 */
#include "src/rust_audit/toolchain_file.hpp"

#include <algorithm>

#include "core/text/text.hpp"

namespace zarn::rust_audit {

namespace {

constexpr std::size_t kMaxChannelBytes = 100;

bool plain_toolchain_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxChannelBytes && text::is_ascii_alnum(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// A TOML key, bare or in quotes.
std::string_view toml_key(std::string_view key) {
  key = text::trim_ascii(key);
  // The length test keeps a lone quote, which is both first and last character, from making size()
  // - 2 wrap around.
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  return key;
}

// A TOML string value without escapes ("nightly" or 'nightly'), anything after it ignored (a
// comment); none for any other value. A plain toolchain name needs no escape.
std::optional<std::string_view> toml_string(std::string_view value) {
  value = text::trim_ascii(value);
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::nullopt;
  const auto close = value.find(value.front(), 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = value.substr(1, close - 1);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

}  // namespace

std::optional<std::string> toolchain_file_channel(std::string_view content) {
  const std::string_view whole = text::trim_ascii(content);
  // The older form: the channel alone.
  if (whole.find_first_of("\n=[") == std::string_view::npos) {
    if (!plain_toolchain_name(whole)) return std::nullopt;
    return std::string(whole);
  }
  std::string table;
  std::optional<std::string_view> channel;
  for (const std::string_view raw : text::split_lines(content)) {
    const std::string_view line = text::trim_ascii(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      const auto close = line.find(']');
      // A header without "]" clears the table name, so the keys below it count as top-level ones.
      table = close == std::string_view::npos ? std::string() : std::string(toml_key(line.substr(1, close - 1)));
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key(toml_key(line.substr(0, equals)));
    // `channel` under [toolchain] and a top-level `toolchain.channel` both become
    // "toolchain.channel" here.
    if (!table.empty()) key = table + "." + key;
    // A path refuses the file even after a channel was read, so the scan cannot stop at the
    // channel.
    if (key == "toolchain.path") return std::nullopt;
    // The last channel line wins. One with an unreadable value becomes "", which the name check
    // below refuses.
    if (key == "toolchain.channel") channel = toml_string(line.substr(equals + 1)).value_or("");
  }
  if (!channel || !plain_toolchain_name(*channel)) return std::nullopt;
  return std::string(*channel);
}

}  // namespace zarn::rust_audit
