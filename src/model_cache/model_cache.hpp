#pragma once
// src/model_cache: the model manager: model sources, the Hugging Face hub cache, the managed
// model cache with its state, staged artifacts, space and the control plane's model actions,
// and the checks that the inference runtimes the models need can run here.

#include "src/model_cache/cache_policy.hpp"
#include "src/model_cache/cache_space.hpp"
#include "src/model_cache/hugging_face_cache.hpp"
#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/managed_model_host.hpp"
#include "src/model_cache/managed_names.hpp"
#include "src/model_cache/managed_state.hpp"
#include "src/model_cache/model_actions.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/model_cache/runtime_backends.hpp"
#include "src/model_cache/runtime_binaries.hpp"
#include "src/model_cache/source_cache_states.hpp"
#include "src/model_cache/staged_artifacts.hpp"
#include "src/model_cache/staging.hpp"
