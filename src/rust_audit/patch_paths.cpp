#include "src/rust_audit/patch_paths.hpp"

#include <algorithm>
#include <iterator>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"

namespace zarn::rust_audit {

namespace {

constexpr std::string_view kDeniedDirectories[] = {
    ".git", "dist", ".home", ".next", "build", ".cargo", "target", ".cache", ".turbo", "coverage", "node_modules",
};

constexpr std::string_view kDeniedFileNames[] = {
    ".env",        ".netrc",           ".npmrc",           ".pypirc",  "credentials", "secret.toml",
    "secrets.toml", "credentials.json", "credentials.toml", "id_rsa",   "id_dsa",      "id_ecdsa",
    "id_ed25519",  ".rust-audit.patch",
};

constexpr std::string_view kDeniedSuffixes[] = {".pem", ".p12", ".pfx", ".key"};

bool denied_file_name(std::string_view name) {
  if (text::is_one_of(name, kDeniedFileNames) || name.starts_with(".env.")) return true;
  if (name.starts_with(".rust-audit-") && name.ends_with(".patch")) return true;
  return std::any_of(std::begin(kDeniedSuffixes), std::end(kDeniedSuffixes),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// A piece of a name that NTFS takes for ".git": ".git" or its short name "git~1" (any case),
// followed only by dots and spaces, which NTFS drops, up to the end or an alternate data stream.
bool ntfs_dotgit(std::string_view piece) {
  const std::string lowered = text::ascii_lowercase(piece);
  std::string_view rest = lowered;
  if (rest.starts_with(".git")) {
    rest.remove_prefix(4);
  } else if (rest.starts_with("git~1")) {
    rest.remove_prefix(5);
  } else {
    return false;
  }
  for (const char c : rest) {
    if (c == ':') return true;
    if (c != '.' && c != ' ') return false;
  }
  return true;
}

// The code points HFS+ leaves out of a name when it compares names.
bool hfs_ignorable(std::uint32_t code) {
  return (code >= 0x200C && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x206A && code <= 0x206F) || code == 0xFEFF;
}

// Whether git takes a path component for ".git" on some file system and so refuses to track
// it: git 2.39 refuses the NTFS forms (checked in each piece between backslashes too) on every
// system, and the HFS+ forms where HFS+ is at home (macOS), both of which the agent runs on.
bool names_git_directory(std::string_view component) {
  for (const std::string_view piece : text::split_any(component, "\\")) {
    if (ntfs_dotgit(piece)) return true;
  }
  std::string kept;
  for (std::size_t at = 0; at < component.size();) {
    const auto [code, length] = json::utf8::decode(component.substr(at));
    if (!hfs_ignorable(code)) kept.append(component.substr(at, length));
    at += length;
  }
  return text::ascii_lowercase(kept) == ".git";
}

std::string unquote_path(std::string_view text) {
  if (text.starts_with('"')) {
    if (auto quoted = parse_c_quoted(text); quoted && quoted->second == text.size()) return quoted->first;
  }
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return std::string(text);
}

// The white space strtoul skips: the C locale's.
constexpr std::string_view kCWhitespace = " \t\n\v\f\r";

}  // namespace

std::string sanitize_rust_archive_path(std::string_view path) {
  const auto unsafe = [&] { return Error("repo archive contains unsafe path " + std::string(path)); };
  if (path.find('\0') != std::string_view::npos || path.starts_with('/')) throw unsafe();
  std::string out;
  for (const std::string_view component : text::split_any(path, "/")) {
    if (component.empty() || component == ".") continue;
    if (component == "..") throw unsafe();
    if (!json::utf8::is_valid(component)) throw Error("repo archive contains a non-UTF-8 path");
    if (!out.empty()) out += '/';
    out += component;
  }
  if (out.empty()) throw Error("repo archive contains empty path");
  return out;
}

bool rust_patch_path_is_allowed(std::string_view path) {
  std::string last;
  bool any = false;
  for (const std::string_view component : text::split_any(path, "/")) {
    if (component.empty() || component == "." || component == ".." || !json::utf8::is_valid(component)) continue;
    std::string name = text::ascii_lowercase(component);
    if (text::is_one_of(name, kDeniedDirectories) || names_git_directory(component)) return false;
    last = std::move(name);
    any = true;
  }
  return any && !denied_file_name(last);
}

void push_rust_patch_path(std::vector<std::string>& list, std::string_view raw) {
  if (const auto tab = raw.find('\t'); tab != std::string_view::npos) raw = raw.substr(0, tab);
  std::string path = unquote_path(text::trim(raw));
  if (path.size() >= 2 && (path.starts_with("a/") || path.starts_with("b/"))) path.erase(0, 2);
  if (path.empty() || path == "/dev/null") return;
  if (std::find(list.begin(), list.end(), path) != list.end()) return;
  list.push_back(std::move(path));
}

std::optional<std::uint32_t> read_git_mode(std::string_view text) {
  while (!text.empty() && kCWhitespace.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '7'; ++digits) {
    overflow = overflow || value > (UINT64_MAX >> 3);
    value = value << 3 | static_cast<std::uint64_t>(text[digits] - '0');
  }
  if (digits == 0) return std::nullopt;
  // strtoul: an overflow gives the largest value whatever the sign; a minus negates.
  if (overflow) value = UINT64_MAX;
  else if (negative) value = 0 - value;
  return static_cast<std::uint32_t>(value);
}

bool git_mode_makes_link(std::uint32_t mode) {
  const std::uint32_t type = mode & 0170000;
  return type != 0100000 && type != 0040000;
}

std::optional<std::pair<std::string, std::size_t>> parse_c_quoted(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  std::size_t at = 1;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') return std::pair(std::move(out), at);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at >= text.size()) return std::nullopt;
    const char escape = text[at++];
    static constexpr std::string_view kEscapes = "abtnvfr\"\\";
    static constexpr std::string_view kValues = "\a\b\t\n\v\f\r\"\\";
    if (const auto known = kEscapes.find(escape); known != std::string_view::npos) {
      out += kValues[known];
      continue;
    }
    // Three octal digits, the first at most 3: one byte.
    if (escape < '0' || escape > '3' || at + 2 > text.size()) return std::nullopt;
    int value = escape - '0';
    for (int digit = 0; digit < 2; ++digit) {
      const char d = text[at++];
      if (d < '0' || d > '7') return std::nullopt;
      value = value * 8 + (d - '0');
    }
    out += static_cast<char>(value);
  }
  return std::nullopt;
}

}  // namespace zarn::rust_audit
