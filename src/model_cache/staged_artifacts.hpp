#pragma once
// Staged artifacts: the managed cache's own copy of a model (a GGUF file, or an MLX snapshot
// directory) under cache root / model id. A copy is written under a "partial" name and renamed
// into place, so a reader never sees half an artifact at its final name; a staging checks the
// copy's name and pinned SHA-256 digest. All blocking: run them on the blocking pool.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::model_cache {

// The name a copy is written under: `destination` with its last extension replaced by
// "partial" ("model-Q4_K_M.gguf" -> "model-Q4_K_M.partial"; "abc123" -> "abc123.partial").
std::filesystem::path partial_copy_path(const std::filesystem::path& destination);

// The name a directory is moved to before it is removed, so that only whole artifacts ever
// carry a final name: "{name}.removing.partial", which the inventory scan skips and the start
// of the agent removes like any copy in progress.
std::filesystem::path retired_artifact_path(const std::filesystem::path& path);

// What stage_artifact_path did.
struct PlacedArtifact {
  // An earlier artifact stood at the destination (and is gone now).
  bool replaced = false;
  // What failed after the copy took its final name ("failed to finalize staged model at {}"
  // when its folder's entry could not be flushed to storage, or the removal of a directory it
  // replaced); none when nothing did. The copy stands, checked, whatever this says.
  std::exception_ptr after_placing;
};

// Copies `source` (a file, or a directory copied whole, links followed) to `destination`
// through its partial name: a leftover partial copy is removed first, the copy is made, checked
// against `expected_sha256` when one is given (see verify_staged_artifact_sha256), flushed to
// storage and only then renamed into place, the directory entry flushed after. So whatever
// carries the final name has passed its check and is on disk, however the staging ends, and an
// earlier artifact at `destination` serves until the new one replaces it (a file in one rename;
// a directory retired just before and removed after). Throws `Error` when `destination` or its
// partial or retired name does not lie strictly inside `cache_root`, or when `destination` itself
// ends in ".partial" (the name of copies in progress, which the next start removes), both before
// touching anything; "failed to remove staged model directory {}" (a stale partial copy or the
// retired earlier directory), the errors of `paths::copy_dir_all`, "failed to copy staged model
// from {} to {}", the check's errors (the partial copy removed first), "failed to sync {}", or
// "failed to finalize staged model at {}" when the rename fails. Such a failure may leave the
// partial copy, which the next staging of the same destination, or the next start, removes.
PlacedArtifact stage_artifact_path(const std::filesystem::path& cache_root, const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const std::optional<std::string>& expected_sha256 = std::nullopt);

// Removes a staged artifact: a directory, first retired (see retired_artifact_path), with
// everything in it; anything else as a file (a link is removed itself, never what it points
// to). Throws `Error` when `path` does not lie strictly inside `cache_root` (nothing removed),
// "failed to remove staged model directory {}" or "failed to remove staged model {}" (also when
// nothing is at `path`).
void remove_staged_artifact_path(const std::filesystem::path& cache_root, const std::filesystem::path& path);

// The length of a file, or the sum over everything below a directory, saturating at the
// largest 64-bit value. Links are followed, but a directory reached a second time (through a
// link cycle, say) counts once. Throws `Error` "failed to inspect {path}" when metadata cannot
// be read, "failed to read {dir}" when a directory cannot be listed and "failed to inspect
// {dir}" when stepping through its entries fails.
std::uint64_t staged_path_size_bytes(const std::filesystem::path& path);

// Succeeds when `expected` is blank; else, for a file `source`, when its path ends with the
// expected relative path (component by component), and for a directory when that relative
// path exists below it. Throws `Error` with the normalisation error of
// `normalize_artifact_filename`, "staged artifact filename mismatch: expected '{}', got '{}'" or
// "staged artifact directory {} did not contain expected file '{}'".
void ensure_staged_artifact_filename(const std::filesystem::path& source, std::string_view expected);

// The lower-case hexadecimal SHA-256 of a file's content; for a directory, of every regular
// file below it (links and special files left out) in byte order of their "/"-separated
// relative paths, each as the path, a 0 byte, the content, a 0 byte. Files are read 64 KiB at a
// time. Throws `Error` "failed to inspect {}", "failed to read staged artifact {}", "failed to
// read staged artifact file {}" or the listing errors of `paths::collect_files_recursive`.
std::string staged_artifact_sha256(const std::filesystem::path& path);

// Throws `Error` "invalid staged artifact sha256 '{}'" over the reader's error when `expected`
// is no SHA-256 text (see crypto::normalize_sha256_pin), the errors of
// `staged_artifact_sha256`, or "staged artifact sha256 mismatch: expected {}, got {}".
void verify_staged_artifact_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace zarn::model_cache
