#pragma once
// core/text: text helpers shared by every subsystem: white-space trimming by the Unicode
// rules, line and word splitting, ASCII case folding, byte budgets cut on character boundaries,
// removal of terminal control sequences from text that leaves the node, the masking of URL
// credentials, and the strict unsigned-number reader of configuration text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::text {

// Unicode White_Space (tab to carriage return, space, NEL, NBSP, the U+2000 block, ...).
bool is_unicode_whitespace(std::uint32_t code) noexcept;

// `text` without Unicode white space at either end. Invalid UTF-8 is never trimmed.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// `text` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at either end, for machine formats such as kernel files and HTTP headers, where every
// other byte is data.
std::string_view trim_ascii(std::string_view text) noexcept;

// The lines of `text`, each without its line feed and a carriage return just before it. A last
// line without a line feed is kept; nothing follows a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The first line of `rest` as split_lines gives it, taken off the front of `rest`; none once
// `rest` is empty. For parsers that walk a text without collecting its lines.
std::optional<std::string_view> next_line(std::string_view& rest) noexcept;

// The words of `text`: the non-empty pieces between Unicode white space and the ASCII bytes of
// `separators`. Invalid UTF-8 belongs to the words.
std::vector<std::string_view> split_words(std::string_view text, std::string_view separators = {});

// ASCII letters and digits.
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII letters, digits, "_" and "-" only (and at least one of them).
bool is_plain_identifier(std::string_view text) noexcept;

// ASCII letters folded to lower or upper case; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// Equal once ASCII letters are folded; every other byte compares exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// Whether `text` is one of `words`, or begins with one of `prefixes`; bytes compare exactly.
bool is_one_of(std::string_view text, std::span<const std::string_view> words) noexcept;
bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) noexcept;

// `text` split at every byte found in `separators`, empty pieces included.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators);

// At most `max_bytes` bytes of `text`, cut back to the start of a UTF-8 sequence so that a
// character is never split. Nothing is appended.
std::string truncate_text_bytes(std::string_view text, std::size_t max_bytes);

// `text` without terminal escape sequences (CSI, OSC/DCS/SOS/PM/APC strings, two-character
// escapes), carriage returns and other C0/C1 control characters; tabs and line feeds stay.
// Invalid UTF-8 comes out as U+FFFD.
std::string strip_terminal_control_sequences(std::string_view text);

// `text` with the user-info of every URL in it ("user:password@" or "user@") replaced by
// "[redacted]@": after "://", everything up to the last "@" before the next line break or URL
// (and, for a URL within a sentence, before white space), since a password may hold "/", "?",
// "#" or a blank. An "@" in a path or query hides what comes before it too. Meant for text as it stands (a URL, an error message, a
// setting's value) before it is quoted or escaped, since an escaped quote or backslash in the
// password would hide where the user-info ends.
std::string mask_url_credentials(std::string_view text);

// An optional "+" then one or more decimal digits and nothing else, not above `max`.
// Leading zeros are fine; signs, blanks, prefixes and separators are not.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) noexcept;

}  // namespace zarn::text
