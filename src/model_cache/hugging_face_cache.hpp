#pragma once
// The Hugging Face hub cache on disk, as the llama.cpp tools and the MLX helper fill it: where
// it is, which snapshot of a repository to use, and which model file inside it. The agent only
// reads the cache; an absent result means nothing usable is cached, errors are kept for
// directories that exist but cannot be read and for a malformed artifact name. The cache may be
// written by a running download meanwhile, so entries may come and go between two calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/environment.hpp"

namespace zarn::model_cache {

// HUGGINGFACE_HUB_CACHE as set (empty too); else HF_HOME/hub; else $HOME (or ".")
// /.cache/huggingface/hub. Read afresh at every call.
std::filesystem::path hugging_face_cache_root(const config::Environment& env = config::Environment::process());

// root/"models--{repository with every "/" as "--"}"/"snapshots".
std::filesystem::path hugging_face_snapshots_dir(const std::filesystem::path& root, std::string_view repository);

// A source's repository text split at its first ":" when the rest is not blank.
struct HuggingFaceRepositoryRef {
  std::string repository;
  std::optional<std::string> quantization;
};
HuggingFaceRepositoryRef split_hugging_face_repository(std::string_view repository_text);

// None for a blank name; else the trimmed name as a relative path. Throws `Error` "artifact
// filename must be a relative path inside the cached snapshot" for an absolute name or one with
// a ".." component.
std::optional<std::filesystem::path> normalize_artifact_filename(std::string_view name);

// The snapshot of the repository: the one named by a non-blank `revision`, else the greatest by
// name. None when the repository is not cached; `Error` "failed to read {dir}" when its
// snapshots cannot be listed.
std::optional<std::filesystem::path> resolve_hugging_face_cached_snapshot_path_with_revision_from_root(
    const std::filesystem::path& root, std::string_view repository_text, const std::optional<std::string>& revision);

// The same under `hugging_face_cache_root`.
std::optional<std::filesystem::path> resolve_hugging_face_cached_snapshot_path_with_revision(
    std::string_view repository_text, const std::optional<std::string>& revision,
    const config::Environment& env = config::Environment::process());

// The model file of the repository in the hub cache: with an artifact name, that file in the
// first snapshot (greatest name first, or the one `revision` names) that has it; without one,
// the first GGUF file (any case, links followed, by name) of a snapshot that is not a
// multimodal projector (unless only projectors are there) and, with a quantization, whose name
// holds it in any case. None when nothing fits; `Error` "failed to read {dir}" when a directory
// cannot be listed, or the artifact-name error.
std::optional<std::filesystem::path> resolve_hugging_face_cached_model_path_with_artifact(
    std::string_view repository_text, const std::optional<std::string>& revision,
    const std::optional<std::string>& artifact_filename,
    const config::Environment& env = config::Environment::process());

}  // namespace zarn::model_cache
