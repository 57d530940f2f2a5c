/*
 * Reads a patch twice to build one report. The first pass follows the "+++ " headers to know which
 * file a line belongs to and takes keys from the lines added to manifests. The second asks the
 * patch reader for the touched files and keeps the dependency files among them. The flags are
 * worked out last, from that file list alone, so a collected name by itself never sets one.
 */
#include "src/rust_audit/dependency_report.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/patch_reading.hpp"

namespace zarn::rust_audit {

namespace {

// Package and workspace keys of a manifest: an added line assigning one of them adds no dependency.
constexpr std::string_view kManifestKeys[] = {
    "name",     "readme",    "version",   "edition",    "license",    "authors",     "members",      "exclude",
    "include",  "publish",   "keywords",  "resolver",   "workspace",  "repository",  "categories",   "description",
    "rust-version",
};

bool is_file_named(std::string_view path, std::string_view name) {
  // The character before the name must be a slash: "crates/a/Cargo.toml" matches, "MyCargo.toml"
  // does not. The size test comes first because the index would wrap around for a path no longer
  // than the name.
  return path == name || (path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '/');
}

bool is_lockfile(std::string_view path) { return is_file_named(path, "Cargo.lock"); }

// The key an added manifest line assigns, when it can be a dependency name.
std::optional<std::string> dependency_key(std::string_view line) {
  while (line.starts_with('+')) line.remove_prefix(1);
  line = text::trim(line);
  if (line.empty() || line.starts_with('#') || line.starts_with('[')) return std::nullopt;
  // The first "=" ends the key, so `serde = { version = "1" }` gives "serde" and the inner
  // assignment stays part of the value.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = text::trim(line.substr(0, eq));
  while (key.starts_with('"')) key.remove_prefix(1);
  while (key.ends_with('"')) key.remove_suffix(1);
  while (key.starts_with('\'')) key.remove_prefix(1);
  while (key.ends_with('\'')) key.remove_suffix(1);
  if (key.empty()) return std::nullopt;
  // `edition = "2021"` stops here because its key is in the list, while `serde = "1"` goes on and
  // is reported.
  if (!text::is_plain_identifier(key) || std::find(std::begin(kManifestKeys), std::end(kManifestKeys), key) != std::end(kManifestKeys)) {
    return std::nullopt;
  }
  return std::string(key);
}

void append_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

bool is_dependency_file(std::string_view path) { return is_manifest_file(path) || is_lockfile(path); }

bool is_manifest_file(std::string_view path) { return is_file_named(path, "Cargo.toml"); }

models::RustAuditDependencyReport dependency_report_from_patch(std::string_view patch) {
  models::RustAuditDependencyReport report;
  std::optional<std::string> current_file;
  for (const std::string_view line : text::split_lines(patch)) {
    if (line.starts_with("+++ ")) {
      std::vector<std::string> header;
      push_rust_patch_path(header, text::trim(line.substr(4)));
      // A header that yields no path clears the current file, so the lines after it are not
      // credited to the manifest before it.
      current_file = header.empty() ? std::nullopt : std::optional(header.front());
    }
    // The "+++" test keeps the header line, which also begins with "+", from being read as an
    // added assignment.
    if (current_file && is_manifest_file(*current_file) && line.starts_with('+') && !line.starts_with("+++")) {
      if (auto key = dependency_key(line)) append_unique(report.new_dependency_names, std::move(*key));
    }
  }
  // The files as git reads them, so that a line of a file's content never counts as one.
  for (std::string& path : patch_file_names(read_patch_files(patch))) {
    if (is_dependency_file(path)) append_unique(report.files, std::move(path));
  }
  // Sorted, so the report does not depend on the order of the files in the patch.
  std::sort(report.files.begin(), report.files.end());
  std::sort(report.new_dependency_names.begin(), report.new_dependency_names.end());
  report.manifest_changed = std::any_of(report.files.begin(), report.files.end(), is_manifest_file);
  report.lockfile_changed = std::any_of(report.files.begin(), report.files.end(), is_lockfile);
  report.changed = report.manifest_changed || report.lockfile_changed;
  // Touching a dependency file is enough, even when no new name was found;
  // rust_audit_escalation_reason turns this flag into "dependency_supply_chain_risk".
  report.requires_review = report.changed;
  return report;
}

}  // namespace zarn::rust_audit
