#include "src/tool_protocol/json_text.hpp"

#include <fmt/format.h>

#include "core/json/value.hpp"

namespace zarn::tool_protocol {
namespace {

// Nesting of `text` as a JSON reader would see it (brackets inside strings do not count). Only
// meaningful for valid JSON, which is the only case where the limit matters.
bool nests_too_deep(std::string_view text) noexcept {
  int depth = 0;
  JsonStringTracker strings;
  for (const char c : text) {
    if (!strings.structural(c)) continue;
    if (c == '{' || c == '[') {
      if (++depth > zarn::json::kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest reads well alone.
std::string reader_message(const nlohmann::json::exception& e) {
  std::string_view message = e.what();
  if (message.starts_with('[')) {
    if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
  }
  return std::string(message);
}

std::string too_deep_message() { return fmt::format("JSON nested deeper than {} levels", zarn::json::kMaxDepth); }

}  // namespace

std::optional<std::size_t> balanced_close(std::string_view text, std::size_t open, char opener, char closer) noexcept {
  std::size_t depth = 0;
  JsonStringTracker strings;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.structural(c)) continue;
    if (c == opener) {
      ++depth;
    } else if (c == closer && depth > 0 && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

Outcome<nlohmann::json> read_json(std::string_view text) {
  if (nests_too_deep(text)) return ProtocolError(too_deep_message());
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return ProtocolError(reader_message(e));
  } catch (const std::exception& e) {
    return ProtocolError(e.what());
  }
}

bool reads_as_json(std::string_view text) noexcept {
  if (nests_too_deep(text)) return false;
  try {
    return nlohmann::json::accept(text.begin(), text.end());
  } catch (...) {
    return false;
  }
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarn::tool_protocol
