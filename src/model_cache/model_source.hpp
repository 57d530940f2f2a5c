#pragma once
// src/model_cache: model sources (configured and staged managed models), the managed model
// cache and the model actions the control plane orders.

#include <algorithm>
#include <map>
#include <string>

namespace zarn::model_cache {

// Which backend runs a model: llama.cpp for GGUF files, the MLX helper for MLX models.
enum class ModelRuntimeKind { Gguf, Mlx };

// A model the node can run.
struct ModelSource {
  ModelRuntimeKind runtime_kind = ModelRuntimeKind::Gguf;
};

// The configured model sources by model id, in byte order of the ids.
using ModelSourceTable = std::map<std::string, ModelSource>;

inline bool has_source_of_kind(const ModelSourceTable& sources, ModelRuntimeKind kind) {
  return std::ranges::any_of(sources, [kind](const auto& entry) { return entry.second.runtime_kind == kind; });
}

}  // namespace zarn::model_cache
