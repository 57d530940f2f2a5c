#pragma once
// Logging set-up: one process-wide spdlog logger writing "time level zarn_agent: message
// key=value ..." lines to standard output. Secrets never go into a log line.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "src/config/environment.hpp"

namespace zarn::config {

// The level filter that ZARN_LOG names: "trace", "debug", "info", "warn" (or "warning"),
// "error" or "off", trimmed, in any case; none for anything else.
std::optional<spdlog::level::level_enum> parse_log_filter(std::string_view value);

// Colour unless NO_COLOR is set to a non-empty value; standard output being a pipe or a file
// does not matter (the service manager's journal keeps the codes).
bool log_colour_enabled(const Environment& env = Environment::process());

// Installs the logger as spdlog's default, with the filter from ZARN_LOG ("info" when unset
// or unreadable). Every line it writes goes through terminal_safe_text first. Called once,
// first thing; a second call ends the process with status 101.
void init_tracing();

// A log message as it may reach the operator's terminal: NUL shown as "\0", every other
// terminal control sequence and control character removed (tab and line feed stay), invalid
// UTF-8 as U+FFFD. Log lines carry text from the control plane and from files (error bodies,
// ids, names), which must not drive the terminal.
std::string terminal_safe_text(std::string_view text);

struct LogField {
  std::string_view key;
  std::string_view value;
};

// "message key=value ...": a value that is empty or holds blanks, quotes, "=" or control
// characters is written in double quotes with \", \\ and \n escapes. The user-info of every
// URL in a value is masked first (text::mask_url_credentials): log lines reach the journal and
// support tickets, where a control-plane password has no place.
std::string log_line(std::string_view message, std::initializer_list<LogField> fields);

// A list as one field value: ["a", "b"], each item a JSON string (quotes and controls escaped)
// with the user-info of its URLs masked before it is escaped.
std::string log_list(const std::vector<std::string>& items);

}  // namespace zarn::config
