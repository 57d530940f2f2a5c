#pragma once
// src/model_cache: model sources (configured and staged managed models), the managed model
// cache and the model actions the control plane orders.

namespace zarn::model_cache {

// Which backend runs a model: llama.cpp for GGUF files, the MLX helper for MLX models.
enum class ModelRuntimeKind { Gguf, Mlx };

// A model the node can run.
struct ModelSource {
  ModelRuntimeKind runtime_kind = ModelRuntimeKind::Gguf;
};

}  // namespace zarn::model_cache
