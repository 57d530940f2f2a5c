/*
 * Finds snapshots and model files already present in the local Hugging Face hub cache; it only
 * reads directories and downloads nothing. The repository text is split into a name and an
 * optional quantization, the name gives the snapshots directory, and the snapshots there are tried
 * in descending name order. The snapshot lookups take the first one, while the model lookup goes
 * on until a snapshot holds a fitting file. A repository that is not cached gives an empty result,
 * but a directory that cannot be opened throws.
 */
#include "src/model_cache/hugging_face_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"

namespace zarn::model_cache {
namespace fs = std::filesystem;
namespace {

// The entries of `directory` that can be read. Throws "failed to read {dir}".
std::vector<fs::directory_entry> list_hub_directory(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) paths::throw_os_error(fmt::format("failed to read {}", paths::path_text(directory)), error);
  std::vector<fs::directory_entry> listed;
  // Only a failure to open the directory throws. An error while stepping through it ends the loop,
  // and the entries listed so far are returned.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) listed.push_back(*entries);
  return listed;
}

// Snapshot directories (links followed), greatest name first; only the one a non-blank
// revision names.
std::vector<fs::path> ordered_snapshots(const fs::path& snapshots_dir, const std::optional<std::string>& revision) {
  std::vector<fs::path> snapshots;
  for (const fs::directory_entry& entry : list_hub_directory(snapshots_dir)) {
    std::error_code error;
    if (entry.is_directory(error)) snapshots.push_back(entry.path());
  }
  // All paths share one parent, so the directory name decides. This order is repeatable but says
  // nothing about age, as the hub names snapshots by commit hash.
  std::ranges::sort(snapshots, std::greater<>());
  const std::string_view wanted = revision ? text::trim(*revision) : std::string_view();
  if (!wanted.empty()) {
    // The whole name must equal the revision, letter case included: "abc" does not select
    // "abcdef", and a branch name is not resolved to its commit.
    std::erase_if(snapshots, [wanted](const fs::path& snapshot) {
      const fs::path name = snapshot.filename();
      return !json::utf8::is_valid(name.native()) || name.native() != wanted;
    });
  }
  return snapshots;
}

// Follows links, which matters because hub snapshots usually link to blobs stored elsewhere; a
// dangling link is rejected. The extension's case is ignored, so "Model.GGUF" passes.
bool is_gguf_file(const fs::directory_entry& entry) {
  std::error_code error;
  if (!entry.is_regular_file(error)) return false;
  const fs::path extension = entry.path().extension();
  return json::utf8::is_valid(extension.native()) && text::ascii_lowercase(extension.native()) == ".gguf";
}

// The model file of one snapshot, or none.
std::optional<fs::path> snapshot_model_file(const fs::path& snapshot, const std::optional<std::string>& quantization) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : list_hub_directory(snapshot)) {
    if (is_gguf_file(entry)) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the same file win on each call.
  std::ranges::sort(files);
  std::vector<fs::path> candidates;
  std::ranges::copy_if(files, std::back_inserter(candidates), [](const fs::path& file) {
    return text::ascii_lowercase(file.filename().native()).find("mmproj") == std::string::npos;
  });
  // Files with "mmproj" in their name are used only when the snapshot has no other GGUF file.
  if (candidates.empty()) candidates = std::move(files);
  if (!quantization) {
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
  }
  const std::string wanted = text::ascii_uppercase(*quantization);
  // The quantization may stand anywhere in the name, in either case, and the first match in sorted
  // order wins: "q4" picks "m-Q4_0.gguf" before "m-Q4_K_M.gguf". Without a match the result is
  // none, not some other quantization.
  for (const fs::path& candidate : candidates) {
    const std::string name = json::utf8::to_valid_lossy(candidate.filename().native());
    if (text::ascii_uppercase(name).find(wanted) != std::string::npos) return candidate;
  }
  return std::nullopt;
}

}  // namespace

fs::path hugging_face_cache_root(const config::Environment& env) {
  // The first variable that is set decides. HUGGINGFACE_HUB_CACHE is used as it stands, while
  // HF_HOME gets "hub" appended: "/data/hf" becomes "/data/hf/hub". Without HOME the result is
  // relative to the working directory.
  if (auto hub = env.raw("HUGGINGFACE_HUB_CACHE")) return fs::path(*hub);
  if (auto home = env.raw("HF_HOME")) return fs::path(*home) / "hub";
  return fs::path(env.raw("HOME").value_or(".")) / ".cache" / "huggingface" / "hub";
}

fs::path hugging_face_snapshots_dir(const fs::path& root, std::string_view repository) {
  std::string name = "models--";
  // Replacing each slash keeps the repository a single directory name: "org/model" becomes
  // "models--org--model".
  for (const char c : repository) {
    if (c == '/') {
      name += "--";
    } else {
      name += c;
    }
  }
  return root / name / "snapshots";
}

HuggingFaceRepositoryRef split_hugging_face_repository(std::string_view repository_text) {
  const std::size_t colon = repository_text.find(':');
  // The first colon separates the two parts: "org/model:Q4_K_M" gives "org/model" and "Q4_K_M".
  if (colon != std::string_view::npos) {
    const std::string_view quantization = text::trim(repository_text.substr(colon + 1));
    if (!quantization.empty()) {
      return {std::string(text::trim(repository_text.substr(0, colon))), std::string(quantization)};
    }
  }
  return {std::string(text::trim(repository_text)), std::nullopt};
}

std::optional<fs::path> normalize_artifact_filename(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::nullopt;
  const fs::path path{std::string(trimmed)};
  // Compared part by part, so "a/../b.gguf" is refused although it would stay inside, while
  // "a..b.gguf" is accepted.
  const bool escapes = path.has_root_path() || std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
  if (escapes) throw Error("artifact filename must be a relative path inside the cached snapshot");
  return path;
}

std::optional<fs::path> resolve_hugging_face_cached_snapshot_path_with_revision_from_root(
    const fs::path& root, std::string_view repository_text, const std::optional<std::string>& revision) {
  const fs::path snapshots_dir =
      hugging_face_snapshots_dir(root, split_hugging_face_repository(repository_text).repository);
  // Tested first because listing a missing directory would throw, and a repository that is not
  // cached is an ordinary result here.
  if (!paths::metadata_readable(snapshots_dir)) return std::nullopt;
  const std::vector<fs::path> snapshots = ordered_snapshots(snapshots_dir, revision);
  if (snapshots.empty()) return std::nullopt;
  return snapshots.front();
}

std::optional<fs::path> resolve_hugging_face_cached_snapshot_path_with_revision(std::string_view repository_text,
                                                                                const std::optional<std::string>& revision,
                                                                                const config::Environment& env) {
  return resolve_hugging_face_cached_snapshot_path_with_revision_from_root(hugging_face_cache_root(env), repository_text,
                                                                          revision);
}

std::optional<fs::path> resolve_hugging_face_cached_model_path_with_artifact(
    std::string_view repository_text, const std::optional<std::string>& revision,
    const std::optional<std::string>& artifact_filename, const config::Environment& env) {
  const HuggingFaceRepositoryRef parts = split_hugging_face_repository(repository_text);
  const fs::path snapshots_dir = hugging_face_snapshots_dir(hugging_face_cache_root(env), parts.repository);
  if (!paths::metadata_readable(snapshots_dir)) return std::nullopt;
  // A blank filename counts as none given, which leaves the choice to the quantization. This runs
  // after the directory check, so a bad filename throws only when the repository's directory is
  // there.
  const std::optional<fs::path> artifact =
      artifact_filename ? normalize_artifact_filename(*artifact_filename) : std::nullopt;
  for (const fs::path& snapshot : ordered_snapshots(snapshots_dir, revision)) {
    if (artifact) {
      std::error_code error;
      if (fs::is_regular_file(snapshot / *artifact, error)) return snapshot / *artifact;
      // With an artifact named, a snapshot lacking it is skipped. No other file is taken in its
      // place, and the quantization plays no part.
      continue;
    }
    if (auto file = snapshot_model_file(snapshot, parts.quantization)) return file;
  }
  return std::nullopt;
}

}  // namespace zarn::model_cache
