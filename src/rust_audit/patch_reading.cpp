// How `git apply` finds the files of a patch and their names (git 2.39, apply.c), followed rule
// for rule where a name is concerned: the path policy checks what git will write, and git's own
// listing of a patch is held against this reading, so the two must agree on every good patch.

#include "src/rust_audit/patch_reading.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "src/rust_audit/patch_paths.hpp"

namespace zarn::rust_audit {

namespace {

// The white space of the C locale, which git tests with isspace().
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Which of space and tab end an unquoted name; the other white space always ends one.
enum NameEnd : unsigned { kAtOtherWhiteSpace = 0, kAtSpace = 1, kAtTab = 2 };

bool ends_name(char c, unsigned ends) {
  if (c == ' ') return (ends & kAtSpace) != 0;
  if (c == '\t') return (ends & kAtTab) != 0;
  return is_space(c);
}

// Runs of "/" as one.
std::string squash_slashes(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c != '/' || !out.ends_with('/')) out += c;
  }
  return out;
}

bool is_dev_null(std::string_view text) {
  return text.starts_with("/dev/null") && (text.size() == 9 || is_space(text[9]));
}

// A name in git's C-style quotes at the start of `text`, without its first `strip` directories;
// none when it is no well-formed quoted name or has fewer directories.
std::optional<std::string> quoted_name(std::string_view text, int strip) {
  const auto quoted = parse_c_quoted(text);
  if (!quoted) return std::nullopt;
  const std::string_view name = quoted->first;
  std::size_t from = 0;
  for (; strip > 0; --strip) {
    const auto slash = name.find('/', from);
    if (slash == std::string_view::npos) return std::nullopt;
    from = slash + 1;
  }
  return squash_slashes(name.substr(from));
}

// An unquoted name: from after its first `strip` directories to `end` when that is given, else
// to the first white space `ends` names. `fallback` (the other header line's name) stands when
// nothing is left, and when the name is `fallback` with something added ("file.orig").
std::optional<std::string> plain_name(std::string_view text, std::optional<std::string_view> fallback, int strip,
                                      std::optional<std::size_t> end, unsigned ends) {
  std::optional<std::size_t> start;
  if (strip == 0) start = 0;
  std::size_t at = 0;
  const std::size_t stop = end.value_or(text.size());
  while (at != stop) {
    const char c = text[at];
    if (!end && ends_name(c, ends)) break;
    ++at;
    if (c == '/' && --strip == 0) start = at;
  }
  if (!start || at == *start) {
    if (!fallback) return std::nullopt;
    return squash_slashes(*fallback);
  }
  const std::string_view name = text.substr(*start, at - *start);
  if (fallback && fallback->size() < name.size() && name.starts_with(*fallback)) return squash_slashes(*fallback);
  return squash_slashes(name);
}

// The name of a "--- ", "+++ ", "rename ..." or "copy ..." line of a git header.
std::optional<std::string> header_name(std::string_view text, int strip, unsigned ends) {
  if (text.starts_with('"')) {
    if (auto name = quoted_name(text, strip)) return name;
  }
  return plain_name(text, std::nullopt, strip, std::nullopt, ends);
}

// ---- the time stamp diff programs write after a name, which is no part of it ----

bool digits_at(std::string_view text, std::size_t at, std::size_t count) {
  return at + count <= text.size() &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.begin() + static_cast<std::ptrdiff_t>(at + count), is_digit);
}

// " +0500"
std::size_t zone_length(std::string_view text) {
  constexpr std::size_t kLength = 6;
  if (text.size() < kLength) return 0;
  const std::size_t at = text.size() - kLength;
  if (text[at] != ' ' || (text[at + 1] != '+' && text[at + 1] != '-')) return 0;
  return digits_at(text, at + 2, 4) ? kLength : 0;
}

// " +08:00"
std::size_t zone_with_colon_length(std::string_view text) {
  constexpr std::size_t kLength = 7;
  if (text.size() < kLength) return 0;
  const std::size_t at = text.size() - kLength;
  if (text[at] != ' ' || (text[at + 1] != '+' && text[at + 1] != '-')) return 0;
  return digits_at(text, at + 2, 2) && text[at + 4] == ':' && digits_at(text, at + 5, 2) ? kLength : 0;
}

// " 07:01:32"
std::size_t time_length(std::string_view text) {
  constexpr std::size_t kLength = 9;
  if (text.size() < kLength) return 0;
  const std::size_t at = text.size() - kLength;
  const bool time = text[at] == ' ' && digits_at(text, at + 1, 2) && text[at + 3] == ':' &&
                    digits_at(text, at + 4, 2) && text[at + 6] == ':' && digits_at(text, at + 7, 2);
  return time ? kLength : 0;
}

// " 19:41:17.620000023"
std::size_t fractional_time_length(std::string_view text) {
  if (text.empty() || !is_digit(text.back())) return 0;
  std::size_t dot = text.size() - 1;
  while (dot > 0 && is_digit(text[dot])) --dot;
  if (text[dot] != '.') return 0;
  const std::size_t time = time_length(text.substr(0, dot));
  return time == 0 ? 0 : text.size() - dot + time;
}

// "72-02-05" or "1972-02-05"
std::size_t date_length(std::string_view text) {
  constexpr std::size_t kLength = 8;
  if (text.size() < kLength) return 0;
  const std::size_t at = text.size() - kLength;
  const bool date = digits_at(text, at, 2) && text[at + 2] == '-' && digits_at(text, at + 3, 2) &&
                    text[at + 5] == '-' && digits_at(text, at + 6, 2);
  if (!date) return 0;
  return at >= 2 && digits_at(text, at - 2, 2) ? kLength + 2 : kLength;
}

// The time stamp at the end of a "--- " or "+++ " line with the white space before it, as GNU
// and POSIX diff write it ("\t2010-07-05 19:41:17.620000023 -0500"); 0 when there is none.
std::size_t time_stamp_length(std::string_view text) {
  if (text.empty() || !is_digit(text.back())) return 0;
  std::size_t end = text.size();
  std::size_t part = zone_length(text);
  if (part == 0) part = zone_with_colon_length(text);
  end -= part;
  part = time_length(text.substr(0, end));
  if (part == 0) part = fractional_time_length(text.substr(0, end));
  end -= part;
  part = date_length(text.substr(0, end));
  if (part == 0) return 0;
  end -= part;
  if (end == 0) return 0;
  if (text[end - 1] == '\t') return text.size() - (end - 1);
  if (text[end - 1] != ' ') return 0;
  while (end > 0 && text[end - 1] == ' ') --end;
  return text.size() - end;
}

// The name of a "--- " or "+++ " line of a patch without a git header.
std::optional<std::string> traditional_name(std::string_view text, std::optional<std::string_view> fallback,
                                            int strip) {
  if (text.starts_with('"')) {
    if (auto name = quoted_name(text, strip)) return name;
  }
  const std::size_t stamp = time_stamp_length(text);
  if (stamp == 0) return plain_name(text, fallback, strip, std::nullopt, kAtTab);
  return plain_name(text, fallback, strip, text.size() - stamp, kAtOtherWhiteSpace);
}

// How many leading directories a "--- " or "+++ " line suggests git strips: none for a bare
// name; -1 when it cannot tell.
int guess_strip(std::string_view text) {
  if (is_dev_null(text)) return -1;
  const auto name = traditional_name(text, std::nullopt, 0);
  if (!name) return -1;
  return name->find('/') == std::string::npos ? 0 : -1;
}

// ---- the "diff --git" line ----

// Where the name in `text` starts once `strip` directories are taken off; none for a name that
// would be absolute or has fewer directories.
std::optional<std::size_t> after_directories(int strip, std::string_view text) {
  if (strip == 0) {
    if (!text.empty() && text.front() == '/') return std::nullopt;
    return 0;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && --strip <= 0) {
      if (i == 0) return std::nullopt;
      return i + 1;
    }
  }
  return std::nullopt;
}

// The name the "diff --git" line gives, which git uses only where no other header line names
// the file (a mode change, an empty file created or deleted): the same name on both sides.
// `line` is what follows "diff --git ", with its line feed, as git compares it.
std::optional<std::string> diff_git_name(int strip, std::string_view line) {
  if (line.starts_with('"')) {
    const auto first = parse_c_quoted(line);
    if (!first) return std::nullopt;
    const auto cut = after_directories(strip, first->first);
    if (!cut) return std::nullopt;
    std::string name = first->first.substr(*cut);
    std::size_t second = first->second;
    while (second < line.size() && is_space(line[second])) ++second;
    if (second >= line.size()) return std::nullopt;
    if (line[second] == '"') {
      const auto other = parse_c_quoted(line.substr(second));
      if (!other) return std::nullopt;
      const auto other_cut = after_directories(strip, other->first);
      if (!other_cut || std::string_view(other->first).substr(*other_cut) != name) return std::nullopt;
      return name;
    }
    // git compares the rest of the line, its line feed included, with the first name.
    const auto other_cut = after_directories(strip, line.substr(second));
    if (!other_cut || line.substr(second + *other_cut) != name) return std::nullopt;
    return name;
  }

  const auto cut = after_directories(strip, line);
  if (!cut) return std::nullopt;
  const std::string_view names = line.substr(*cut);
  // The first name is unquoted, so a quote opens the second.
  if (const auto quote = names.find('"'); quote != std::string_view::npos) {
    const auto other = parse_c_quoted(names.substr(quote));
    if (!other) return std::nullopt;
    const auto other_cut = after_directories(strip, other->first);
    if (!other_cut) return std::nullopt;
    const std::string_view second = std::string_view(other->first).substr(*other_cut);
    if (second.size() < quote && names.substr(0, second.size()) == second && is_space(names[second.size()])) {
      return std::string(second);
    }
    return std::nullopt;
  }
  // Both unquoted: a name only when it shows up twice, the same, split at one space or tab.
  const std::size_t line_end = names.find('\n');
  for (std::size_t length = 0; length < line_end; ++length) {
    if (names[length] != ' ' && names[length] != '\t') continue;
    if (names[length + 1] == '\0') return std::nullopt;
    const auto other_cut = after_directories(strip, names.substr(length + 1, line_end - (length + 1)));
    if (!other_cut) continue;
    const std::size_t second = length + 1 + *other_cut;
    if (second + length < names.size() && names[second + length] == '\n' &&
        names.substr(second, length) == names.substr(0, length)) {
      return std::string(names.substr(0, length));
    }
  }
  return std::nullopt;
}

// ---- the lines of a git header ----

enum class HeaderLine { HunksFollow, OldName, NewName, Ignored, Deleted, Created, CopyFrom, CopyTo, RenameFrom, RenameTo };

// In git's order: the first prefix a line starts with decides. Any other line ends the header.
constexpr struct {
  std::string_view prefix;
  HeaderLine line;
} kGitHeaderLines[] = {
    {"@@ -", HeaderLine::HunksFollow},         {"--- ", HeaderLine::OldName},
    {"+++ ", HeaderLine::NewName},             {"old mode ", HeaderLine::Ignored},
    {"new mode ", HeaderLine::Ignored},        {"deleted file mode ", HeaderLine::Deleted},
    {"new file mode ", HeaderLine::Created},   {"copy from ", HeaderLine::CopyFrom},
    {"copy to ", HeaderLine::CopyTo},          {"rename old ", HeaderLine::RenameFrom},
    {"rename new ", HeaderLine::RenameTo},     {"rename from ", HeaderLine::RenameFrom},
    {"rename to ", HeaderLine::RenameTo},      {"similarity index ", HeaderLine::Ignored},
    {"dissimilarity index ", HeaderLine::Ignored}, {"index ", HeaderLine::Ignored},
};

class PatchReader {
 public:
  explicit PatchReader(std::string_view patch) {
    while (!patch.empty()) {
      const auto feed = patch.find('\n');
      lines_.push_back(patch.substr(0, feed));
      patch.remove_prefix(feed == std::string_view::npos ? patch.size() : feed + 1);
    }
  }

  std::vector<PatchFile> read() {
    std::vector<PatchFile> files;
    std::size_t at = 0;
    while (at < lines_.size()) {
      const std::string_view line = lines_[at];
      if (line.starts_with("diff --git ")) {
        files.push_back(git_header(at));
      } else if (line.starts_with("--- ") && at + 1 < lines_.size() && lines_[at + 1].starts_with("+++ ")) {
        files.push_back(traditional_header(line.substr(4), lines_[at + 1].substr(4)));
        at += 2;
      } else {
        ++at;
        continue;
      }
      at = after_hunks(at);
    }
    return files;
  }

 private:
  // The file of the git header at `at`; `at` moves to the first line after the header.
  PatchFile git_header(std::size_t& at) {
    PatchFile file;
    const auto default_name = diff_git_name(strip_, std::string(lines_[at].substr(11)) + '\n');
    bool created = false;
    bool deleted = false;
    for (++at; at < lines_.size(); ++at) {
      const std::string_view line = lines_[at];
      const auto* known = std::find_if(std::begin(kGitHeaderLines), std::end(kGitHeaderLines),
                                       [&](const auto& header) { return line.starts_with(header.prefix); });
      if (known == std::end(kGitHeaderLines) || known->line == HeaderLine::HunksFollow) break;
      const std::string_view rest = line.substr(known->prefix.size());
      // A renamed or copied file's names carry no "a/" or "b/", and only an end of line ends them.
      const int moved_strip = std::max(strip_ - 1, 0);
      switch (known->line) {
        case HeaderLine::OldName:
          name_line(file, file.old_name, created, rest);
          break;
        case HeaderLine::NewName:
          name_line(file, file.new_name, deleted, rest);
          break;
        case HeaderLine::Deleted:
          deleted = true;
          file.old_name = default_name;
          break;
        case HeaderLine::Created:
          created = true;
          file.new_name = default_name;
          break;
        case HeaderLine::CopyFrom:
        case HeaderLine::RenameFrom:
          file.kind = known->line == HeaderLine::CopyFrom ? PatchFileKind::Copy : PatchFileKind::Rename;
          file.old_name = header_name(rest, moved_strip, kAtOtherWhiteSpace);
          break;
        case HeaderLine::CopyTo:
        case HeaderLine::RenameTo:
          file.kind = known->line == HeaderLine::CopyTo ? PatchFileKind::Copy : PatchFileKind::Rename;
          file.new_name = header_name(rest, moved_strip, kAtOtherWhiteSpace);
          break;
        case HeaderLine::HunksFollow:
        case HeaderLine::Ignored:
          break;
      }
    }
    if (!file.old_name && !file.new_name) file.old_name = file.new_name = default_name;
    return file;
  }

  // A "--- " or "+++ " line of a git header: it names the side unless an earlier line did, or
  // the file is created (deleted) there, when git wants "/dev/null". A name git then refuses
  // to reconcile is kept beside the file's own.
  void name_line(PatchFile& file, std::optional<std::string>& name, bool absent, std::string_view rest) const {
    if (!name && !absent) {
      name = header_name(rest, strip_, kAtTab);
      return;
    }
    if (is_dev_null(rest)) return;
    const auto read = header_name(rest, strip_, kAtTab);
    if (read && read != name) file.contradicting_names.push_back(*read);
  }

  // The file of a "--- " line and the "+++ " line after it. The first such header that names
  // files settles how many leading directories git strips from every later name.
  PatchFile traditional_header(std::string_view first, std::string_view second) {
    if (!strip_known_) {
      int strip = guess_strip(first);
      const int other = guess_strip(second);
      if (strip < 0) strip = other;
      if (strip >= 0 && strip == other) {
        strip_ = strip;
        strip_known_ = true;
      }
    }
    PatchFile file;
    if (is_dev_null(first)) {
      file.new_name = traditional_name(second, std::nullopt, strip_);
    } else if (is_dev_null(second)) {
      file.old_name = traditional_name(first, std::nullopt, strip_);
    } else {
      const auto first_name = traditional_name(first, std::nullopt, strip_);
      file.old_name = traditional_name(second, first_name, strip_);
      file.new_name = file.old_name;
    }
    return file;
  }

  // The line counts "@@ -a,b +c,d @@" announces; none when git reads no hunk header there.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> hunk_counts(std::string_view line) {
    std::size_t at = 4;
    const auto number = [&]() -> std::optional<std::uint64_t> {
      if (at >= line.size() || !is_digit(line[at])) return std::nullopt;
      std::uint64_t value = 0;
      for (; at < line.size() && is_digit(line[at]); ++at) {
        const auto digit = static_cast<std::uint64_t>(line[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      return value;
    };
    const auto range = [&](std::string_view after) -> std::optional<std::uint64_t> {
      if (!number()) return std::nullopt;
      std::uint64_t count = 1;
      if (at < line.size() && line[at] == ',') {
        ++at;
        const auto given = number();
        if (!given) return std::nullopt;
        count = *given;
      }
      if (!line.substr(at).starts_with(after)) return std::nullopt;
      at += after.size();
      return count;
    };
    const auto old_lines = range(" +");
    if (!old_lines) return std::nullopt;
    const auto new_lines = range(" @@");
    if (!new_lines) return std::nullopt;
    return std::pair(*old_lines, *new_lines);
  }

  // The first line after the hunks that start at `at`. A hunk whose lines do not add up to its
  // counts makes git refuse the patch; its lines are then searched for headers like any other.
  std::size_t after_hunks(std::size_t at) const {
    while (at < lines_.size() && lines_[at].starts_with("@@ -")) {
      const auto counts = hunk_counts(lines_[at]);
      if (!counts) return at + 1;
      auto [old_lines, new_lines] = *counts;
      bool changes = false;
      std::size_t next = at + 1;
      while (old_lines > 0 || new_lines > 0) {
        if (next >= lines_.size()) return at + 1;
        const std::string_view line = lines_[next];
        const char kind = line.empty() ? ' ' : line.front();
        const bool old_side = kind == ' ' || kind == '-';
        const bool new_side = kind == ' ' || kind == '+';
        if ((!old_side && !new_side) || (old_side && old_lines == 0) || (new_side && new_lines == 0)) return at + 1;
        old_lines -= old_side ? 1 : 0;
        new_lines -= new_side ? 1 : 0;
        changes = changes || kind != ' ';
        ++next;
        // "\ No newline at end of file" belongs to the line before it.
        if (next < lines_.size() && lines_[next].starts_with("\\ ") && lines_[next].size() >= 11) ++next;
      }
      if (!changes) return at + 1;
      at = next;
    }
    return at;
  }

  std::vector<std::string_view> lines_;  // split at line feeds only: a carriage return is part of its line
  int strip_ = 1;
  bool strip_known_ = false;
};

}  // namespace

std::vector<PatchFile> read_patch_files(std::string_view patch) { return PatchReader(patch).read(); }

std::vector<std::string> patch_file_names(const std::vector<PatchFile>& files) {
  std::vector<std::string> names;
  const auto add = [&names](const std::optional<std::string>& name) {
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  };
  for (const PatchFile& file : files) {
    add(file.old_name);
    add(file.new_name);
    for (const std::string& other : file.contradicting_names) add(other);
  }
  return names;
}

}  // namespace zarn::rust_audit
