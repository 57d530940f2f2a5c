/*
 * Sets up the process-wide spdlog logger and builds the text of its lines. init_tracing wraps a
 * standard-output sink in one that cleans payloads where needed, then makes the logger spdlog's
 * default. log_line and log_list run earlier, in the caller: masking of URL credentials happens
 * only in text built with them, while terminal cleaning applies to whatever this logger writes.
 * The one piece of state kept here is the flag that marks the logger as installed.
 */
#include "src/config/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/json/writer.hpp"
#include "core/text/text.hpp"

namespace zarn::config {
namespace {

// Compared with trimmed, lowercased text, so a new name must be in lower case. A word not listed,
// such as "critical", gives no level, and init_tracing then uses info.
constexpr std::pair<std::string_view, spdlog::level::level_enum> kFilterWords[] = {
    {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
    {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
    {"off", spdlog::level::off},
};

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    // Without the cast, where char is signed, a UTF-8 byte such as 0xC3 would be negative, compare
    // below the blank and force quotes.
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

// Whether `text` is printable ASCII, tabs and line feeds only: the usual log line, which needs
// no cleaning.
bool is_plain_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n') || byte >= 0x7F) return false;
  }
  return true;
}

// Hands every message to `inner` made safe for a terminal; the sink's own colour codes are
// added after, by `inner`. Stateless, so as thread-safe as `inner`.
class TerminalSafeSink final : public spdlog::sinks::sink {
 public:
  explicit TerminalSafeSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

  void log(const spdlog::details::log_msg& message) override {
    const std::string_view payload(message.payload.data(), message.payload.size());
    if (is_plain_text(payload)) {
      inner_->log(message);
      return;
    }
    const std::string safe = terminal_safe_text(payload);
    // The copy keeps the level, time and logger name. Its payload is only a view into `safe`,
    // which must therefore outlive the call to `inner_`.
    spdlog::details::log_msg cleaned(message);
    cleaned.payload = spdlog::string_view_t(safe.data(), safe.size());
    inner_->log(cleaned);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

std::string terminal_safe_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Replaced before the stripping, which then sees two printable characters instead of a control
    // character.
    if (c == '\0') {
      escaped += "\\0";
    } else {
      escaped += c;
    }
  }
  return text::strip_terminal_control_sequences(escaped);
}

std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view value) {
  const std::string word = text::ascii_lowercase(text::trim(value));
  for (const auto& [name, level] : kFilterWords) {
    if (word == name) return level;
  }
  return std::nullopt;
}

bool log_colour_enabled(const Environment& env) {
  const auto no_color = env.text("NO_COLOR");
  return !no_color || no_color->empty();
}

void init_tracing() {
  // exchange sets the flag and returns its old value in one step, so of two threads calling at
  // once just one gets past.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    std::fputs("failed to set global default subscriber: a global default trace dispatcher has already been set\n",
               stderr);
    std::exit(101);
  }
  const auto mode = log_colour_enabled() ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto sink = std::make_shared<TerminalSafeSink>(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode));
  auto logger = std::make_shared<spdlog::logger>("zarn_agent", std::move(sink));
  // %^ and %$ enclose the coloured part, here the level alone. The literal Z is true because the
  // time type is utc.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  const auto filter = Environment::process().text("ZARN_LOG");
  logger->set_level(filter ? parse_log_filter(*filter).value_or(spdlog::level::info) : spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

std::string log_line(std::string_view message, std::initializer_list<LogField> fields) {
  std::string out(message);
  for (const auto& field : fields) {
    out += ' ';
    out += field.key;
    out += '=';
    // Masking works on the raw value, before quotes and backslashes are added. Key job with value
    // a b gives job="a b".
    append_value(out, text::mask_url_credentials(field.value));
  }
  return out;
}

std::string log_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) {
    // More than the opening bracket means an item is already there; an empty list stays []. A
    // non-empty list passed to log_line is quoted again, because it holds quotes.
    if (out.size() > 1) out += ", ";
    json::Writer writer(json::Style::Compact);
    writer.string(text::mask_url_credentials(item));
    out += std::move(writer).take();
  }
  return out + "]";
}

}  // namespace zarn::config
