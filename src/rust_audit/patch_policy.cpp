#include "src/rust_audit/patch_policy.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/rust_audit/dependency_report.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/patch_reading.hpp"

namespace zarn::rust_audit {

namespace {

// The header lines from which git reads a file mode, the number right after them.
constexpr std::string_view kModeLinePrefixes[] = {"old mode ", "new mode ", "deleted file mode ", "new file mode "};

constexpr std::string_view kLinkModesRefused = "Rust patch contains symlink file modes, which are not allowed";

constexpr std::string_view kPublicItemPrefixes[] = {
    "pub fn ",    "pub async fn ", "pub struct ",       "pub enum ",          "pub trait ",
    "pub type ",  "pub const ",    "pub static ",       "pub mod ",           "pub(crate) fn ",
    "pub(crate) struct ", "pub(crate) enum ", "pub(crate) trait ",
};

// The line that opens git's binary form of a change.
constexpr std::string_view kBinaryPatchLine = "GIT binary patch";

// Summary lines of `git apply --summary` whose names the numstat part lists as well; the first
// three carry the modes git will give the file.
constexpr std::string_view kListedSummaryLines[] = {" create ", " delete ", " mode change ", " rewrite "};

void check_path(const std::string& path) {
  const std::string sanitized = sanitize_rust_archive_path(path);
  if (!rust_patch_path_is_allowed(sanitized)) throw Error("Rust patch is not allowed to edit " + sanitized);
}

// How `git apply --summary` names a rename or copy: the common leading directories once, then
// "{old => new}"; or "old => new" when they share none.
std::string render_rename(std::string_view old_name, std::string_view new_name) {
  std::size_t common = 0;
  for (;;) {
    const auto old_slash = old_name.find('/', common);
    const auto new_slash = new_name.find('/', common);
    if (old_slash == std::string_view::npos || old_slash != new_slash ||
        old_name.substr(common, old_slash - common) != new_name.substr(common, new_slash - common)) {
      break;
    }
    common = old_slash + 1;
  }
  if (common == 0) return std::string(old_name) + " => " + std::string(new_name);
  return std::string(old_name.substr(0, common)) + "{" + std::string(old_name.substr(common)) + " => " +
         std::string(new_name.substr(common)) + "}";
}

// A rename or copy the patch declares: git's summary text for it ("rename ..." or "copy ...")
// and the two paths.
struct DeclaredRename {
  std::string summary;
  std::string from;
  std::string to;
};

std::vector<DeclaredRename> declared_renames(const std::vector<PatchFile>& files) {
  std::vector<DeclaredRename> declared;
  for (const PatchFile& file : files) {
    if (file.kind == PatchFileKind::Change || !file.old_name || !file.new_name) continue;
    const std::string_view kind = file.kind == PatchFileKind::Rename ? "rename " : "copy ";
    declared.push_back(
        {std::string(kind) + render_rename(*file.old_name, *file.new_name), *file.old_name, *file.new_name});
  }
  return declared;
}

// The mode an "index <old>..<new> <mode>" line gives, which git takes as the file's old mode.
std::optional<std::uint32_t> index_line_mode(std::string_view line) {
  if (!line.starts_with("index ")) return std::nullopt;
  const auto dots = line.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const auto space = line.find(' ', dots);
  if (space == std::string_view::npos) return std::nullopt;
  return read_git_mode(line.substr(space + 1));
}

// The mode a patch line gives, as git reads it; most lines give none.
std::optional<std::uint32_t> mode_of_line(std::string_view line) {
  const std::string_view text = text::trim_start(line);
  for (const std::string_view prefix : kModeLinePrefixes) {
    if (text.starts_with(prefix)) return read_git_mode(text.substr(prefix.size()));
  }
  return index_line_mode(text);
}

// The modes of a line of git's summary: " create mode 120000 x", " delete mode 100644 x",
// " mode change 100644 => 100755[ x]".
std::vector<std::uint32_t> modes_of_summary_line(std::string_view line) {
  for (const std::string_view prefix : {std::string_view(" create mode "), std::string_view(" delete mode ")}) {
    if (!line.starts_with(prefix)) continue;
    if (const auto mode = read_git_mode(line.substr(prefix.size()))) return {*mode};
    return {};
  }
  constexpr std::string_view kModeChange = " mode change ";
  if (!line.starts_with(kModeChange)) return {};
  std::vector<std::uint32_t> modes;
  const std::string_view change = line.substr(kModeChange.size());
  if (const auto old_mode = read_git_mode(change)) modes.push_back(*old_mode);
  if (const auto arrow = change.find(" => "); arrow != std::string_view::npos) {
    if (const auto new_mode = read_git_mode(change.substr(arrow + 4))) modes.push_back(*new_mode);
  }
  return modes;
}

void refuse_link_modes(const std::vector<std::uint32_t>& modes) {
  if (std::any_of(modes.begin(), modes.end(), git_mode_makes_link)) throw Error(std::string(kLinkModesRefused));
}

void refuse_link_mode(std::optional<std::uint32_t> mode) {
  if (mode) refuse_link_modes({*mode});
}

[[noreturn]] void refuse_git_reading(std::string_view what) {
  throw Error("git reads a path from the Rust patch that the policy did not: " + std::string(what));
}

bool is_count(char c) { return (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

void validate_rust_patch_paths(std::string_view patch) {
  for (const std::string_view line : text::split_lines(patch)) refuse_link_mode(mode_of_line(line));
  const std::vector<std::string> paths = patch_file_names(read_patch_files(patch));
  if (paths.empty()) throw Error("Rust patch does not contain any file paths");
  for (const auto& path : paths) check_path(path);
}

void validate_rust_repair_patch_policy(std::string_view patch, const models::RustAuditRepairOptions& options) {
  if (dependency_report_from_patch(patch).changed && !options.allow_new_dependencies) {
    throw Error("repair patch modifies Cargo dependency files but allow_new_dependencies=false");
  }
  if (options.allow_public_api_changes) return;
  for (const std::string_view line : text::split_lines(patch)) {
    std::string_view added = text::trim_start(line);
    if (!added.starts_with('+') || added.starts_with("+++")) continue;
    while (added.starts_with('+')) added.remove_prefix(1);
    added = text::trim_start(added);
    if (std::any_of(std::begin(kPublicItemPrefixes), std::end(kPublicItemPrefixes),
                    [&](std::string_view prefix) { return added.starts_with(prefix); })) {
      throw Error("repair patch changes public Rust API but allow_public_api_changes=false");
    }
  }
}

void validate_rust_suggested_patch(std::string_view patch, const models::RustAuditRepairOptions& options) {
  const std::string_view start = text::trim_start(patch);
  if (!start.starts_with("diff --git ") && !start.starts_with("--- ")) {
    throw Error("suggested patch is not a unified diff");
  }
  validate_rust_model_patch(patch, options);
}

void validate_rust_model_patch(std::string_view patch, const models::RustAuditRepairOptions& options) {
  validate_rust_patch_paths(patch);
  validate_rust_repair_patch_policy(patch, options);
  // The policy reads a change from its added lines; git's binary form has none to read.
  for (const std::string_view line : text::split_lines(patch)) {
    if (text::trim(line) == kBinaryPatchLine) {
      throw Error("Rust patch holds a binary change, which a model's patch may not");
    }
  }
}

void check_git_patch_paths(std::string_view patch, std::string_view git_listing) {
  const std::vector<PatchFile> files = read_patch_files(patch);
  const std::vector<std::string> seen = patch_file_names(files);
  std::vector<std::string> listed;
  // The numstat part: "added\tdeleted\tpath\0" per file, the path raw (never quoted with -z).
  while (!git_listing.empty() && is_count(git_listing.front())) {
    const auto first_tab = git_listing.find('\t');
    const auto second_tab = git_listing.find('\t', first_tab == std::string_view::npos ? first_tab : first_tab + 1);
    const auto end = git_listing.find('\0', second_tab == std::string_view::npos ? second_tab : second_tab + 1);
    if (end == std::string_view::npos) refuse_git_reading(git_listing);
    const std::string path(git_listing.substr(second_tab + 1, end - second_tab - 1));
    check_path(path);
    if (std::find(seen.begin(), seen.end(), path) == seen.end()) refuse_git_reading(path);
    listed.push_back(path);
    git_listing.remove_prefix(end + 1);
  }
  // The summary part, one line per created, deleted, renamed, copied or re-moded file. Only the
  // sources of renames and copies are not in the numstat part: their lines must be exactly the
  // ones the patch's own "from" and "to" lines give. Any line not understood refuses the patch.
  const std::vector<DeclaredRename> renames = declared_renames(files);
  for (std::string_view line : text::split_any(git_listing, "\n")) {
    if (line.empty()) continue;
    refuse_link_modes(modes_of_summary_line(line));
    if (std::any_of(std::begin(kListedSummaryLines), std::end(kListedSummaryLines),
                    [&](std::string_view prefix) { return line.starts_with(prefix); })) {
      continue;
    }
    const auto score = line.rfind(" (");
    if (!line.starts_with(' ') || !line.ends_with("%)") || score == std::string_view::npos || score == 0) {
      refuse_git_reading(line);
    }
    const std::string_view summary = line.substr(1, score - 1);
    const auto rename = std::find_if(renames.begin(), renames.end(),
                                     [&](const DeclaredRename& declared) { return declared.summary == summary; });
    if (rename == renames.end()) refuse_git_reading(line);
    listed.insert(listed.end(), {rename->from, rename->to});
  }
  // And the other way round: a file the patch names that git will not touch means git reads the
  // patch against some other tree than the policy does.
  for (const auto& path : seen) {
    if (std::find(listed.begin(), listed.end(), path) == listed.end()) {
      throw Error("git leaves out a path that the Rust patch names: " + path);
    }
  }
}

}  // namespace zarn::rust_audit
