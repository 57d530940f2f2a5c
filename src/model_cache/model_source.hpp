#pragma once
// ModelSource: a model the node can run, either a Hugging Face repository or a local path, with
// the runtime that runs it; the table of configured sources by public model id and the parser of
// the `model_sources` option that fills it.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::model_cache {

// Which backend runs a model: llama.cpp for GGUF files, the MLX helper for MLX models.
enum class ModelRuntimeKind { Gguf, Mlx };

// "gguf" or "mlx".
std::string_view runtime_kind_text(ModelRuntimeKind kind) noexcept;

// A Hugging Face repository as configured after "hf:", trimmed and kept whole: it may carry a
// quantization after its first ":" ("org/model-GGUF:Q4_K_M"); the llama.cpp tools get it whole
// after "--hf-repo", and the MLX helper gets it as its model reference.
struct HuggingFaceModel {
  std::string repository;
  bool operator==(const HuggingFaceModel&) const = default;
};

// A file (GGUF) or directory (MLX) on this host, "~" already expanded.
struct LocalModel {
  std::filesystem::path path;
  bool operator==(const LocalModel&) const = default;
};

// A plain value; copies share nothing.
struct ModelSource {
  ModelRuntimeKind runtime_kind = ModelRuntimeKind::Gguf;
  std::variant<HuggingFaceModel, LocalModel> location;

  bool operator==(const ModelSource&) const = default;

  // "{kind}:hf:{repository}" or "{kind}:local:{path}" (invalid UTF-8 of the path replaced):
  // the key of the resident servers and of the runtime's caches.
  std::string descriptor() const;

  // For GGUF sources, the first piece of the descriptor cut at "-", "/", "_" and "." that,
  // trimmed, is at least two bytes long, starts with "Q" and goes on with ASCII letters and
  // digits only ("Q4", "Q8", but also "Qwen3": the test is lexical). None for MLX sources.
  std::optional<std::string> quantization_hint() const;

  // The id under which the source is announced and requested: its base name (the repository's
  // last segment, a GGUF repository's "-GGUF" suffix removed, with ":" and the quantization
  // when one is given; a directory's name; a file's name without its last extension),
  // lower-cased, every run of other characters than ASCII letters, digits, "." and "_" made one
  // "-", and no "-" at either end. Throws `Error` "invalid Hugging Face model source '{}'" or
  // "invalid local model path '{}'" when the base name is empty.
  std::string canonical_public_model_id() const;
};

// The configured model sources by public model id, in byte order of the ids.
using ModelSourceTable = std::map<std::string, ModelSource>;

inline bool has_source_of_kind(const ModelSourceTable& sources, ModelRuntimeKind kind) {
  return std::ranges::any_of(sources, [kind](const auto& entry) { return entry.second.runtime_kind == kind; });
}

// The sources of the `model_sources` option: entries separated by ";", each "[model id=]source"
// where the source is "[gguf:|mlx:]hf:{repository}" or "[gguf:|mlx:]{path}". Without a kind
// prefix a repository whose name holds "mlx" (any case) and a directory are MLX, the rest GGUF.
// A given model id must be the source's own public id. Blank option: an empty table.
// Reads the metadata of local paths (blocking). Throws `Error` with the texts operators know:
// "invalid model source '{entry}'" over "model source must not be empty", "hugging Face model
// source must not be empty" or "model path does not exist: {path}"; "invalid model mapping
// '{entry}', model and source must both be present"; the id errors of
// `canonical_public_model_id`; the alias errors; "duplicate model mapping for '{id}'"; and, when
// a non-blank option holds no entry, "configure ZARN_MODEL_SOURCES as semicolon-separated model
// sources, e.g. ...".
ModelSourceTable parse_model_sources(std::string_view option);

}  // namespace zarn::model_cache
