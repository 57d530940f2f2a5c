// libFuzzer target for the audit's patch policy: the path reading of unified diffs, the policy
// checks, the dependency report and the gate over git's own listing of a patch's paths. Nothing
// may crash, and whatever passes must hold what the policy promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/rust_audit/dependency_report.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/patch_policy.hpp"
#include "src/rust_audit/patch_reading.hpp"

using namespace zarn;
using namespace zarn::rust_audit;

namespace {

bool passes(auto&& check) {
  try {
    check();
    return true;
  } catch (const Error&) {
    return false;
  }
}

// A path that passed the sanitiser is its own sanitised form and names nothing outside.
void check_sanitized(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) __builtin_trap();
  for (const auto component : text::split_any(path, "/")) {
    if (component.empty() || component == "." || component == "..") __builtin_trap();
  }
  if (sanitize_rust_archive_path(path) != path) __builtin_trap();
}

// git's quoting of `bytes`, as its diffs write it.
std::string c_quote(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string listing = input.ConsumeRandomLengthString(512);
  const std::string patch = input.ConsumeRemainingBytesAsString();

  const std::vector<std::string> paths = patch_file_names(read_patch_files(patch));
  for (const auto& path : paths) {
    std::string sanitized;
    if (passes([&] { sanitized = sanitize_rust_archive_path(path); })) check_sanitized(sanitized);
  }
  if (passes([&] { validate_rust_patch_paths(patch); })) {
    if (paths.empty()) __builtin_trap();
    for (const auto& path : paths) {
      if (!rust_patch_path_is_allowed(sanitize_rust_archive_path(path))) __builtin_trap();
    }
  }
  const models::RustAuditRepairOptions strict;
  passes([&] { validate_rust_repair_patch_policy(patch, strict); });
  passes([&] { validate_rust_suggested_patch(patch, strict); });

  const auto report = dependency_report_from_patch(patch);
  for (const auto* list : {&report.files, &report.new_dependency_names}) {
    if (!std::is_sorted(list->begin(), list->end()) ||
        std::adjacent_find(list->begin(), list->end()) != list->end()) {
      __builtin_trap();
    }
  }
  if (!std::all_of(report.files.begin(), report.files.end(), [](const auto& f) { return is_dependency_file(f); })) {
    __builtin_trap();
  }
  if (report.changed != (report.manifest_changed || report.lockfile_changed) || report.requires_review != report.changed) {
    __builtin_trap();
  }

  // Every path git lists for a patch that passes the gate is allowed.
  if (passes([&] { check_git_patch_paths(patch, listing); })) {
    std::string_view rest = listing;
    while (!rest.empty() && ((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '-')) {
      const auto second_tab = rest.find('\t', rest.find('\t') + 1);
      const auto end = rest.find('\0', second_tab + 1);
      const std::string path(rest.substr(second_tab + 1, end - second_tab - 1));
      if (!rust_patch_path_is_allowed(sanitize_rust_archive_path(path))) __builtin_trap();
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) __builtin_trap();
      rest.remove_prefix(end + 1);
    }
  }

  // git's quoting reads back to the bytes it quoted.
  const auto quoted = parse_c_quoted(c_quote(patch.substr(0, 64)));
  if (!quoted || quoted->first != patch.substr(0, 64)) __builtin_trap();
  return 0;
}
