#pragma once
// Which files a patch names, read the way `git apply` reads them: a file's header ("diff --git"
// with its extended lines, or a "--- " line followed by "+++ "), its names as git writes and
// quotes them (C-style quotes, unquoted names with spaces, a tab or a time stamp after a name,
// the leading directories git strips), and its hunks skipped by the line counts their "@@"
// lines announce, so that no line of a file's content is ever taken for a header. Every check of
// a patch's paths reads them here. Pure functions over text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::rust_audit {

enum class PatchFileKind { Change, Rename, Copy };

// One file of a patch, named as git names it.
struct PatchFile {
  std::optional<std::string> old_name;  // none when the patch creates the file
  std::optional<std::string> new_name;  // none when it deletes the file
  PatchFileKind kind = PatchFileKind::Change;
  // Names of header lines that contradict the file's own, for which git refuses the patch.
  std::vector<std::string> contradicting_names;
  bool operator==(const PatchFile&) const = default;
};

// The files of `patch` in order. Where git would refuse the patch (a hunk whose lines do not add
// up, headers that contradict each other) the reading errs on the side of more names: the lines
// of a broken hunk are searched for headers too, and a name a later header line contradicts is
// kept beside the first. A "--- " line directly followed by "+++ " is a header even without a
// hunk after it, which git would pass over.
std::vector<PatchFile> read_patch_files(std::string_view patch);

// Every name of `files`, in order of appearance, each once.
std::vector<std::string> patch_file_names(const std::vector<PatchFile>& files);

}  // namespace zarn::rust_audit
