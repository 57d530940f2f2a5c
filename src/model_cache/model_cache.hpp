#pragma once
// src/model_cache: the model manager: model sources, the managed model cache and its
// actions, and the checks that the inference runtimes the models need can run here.

#include "src/model_cache/cache_policy.hpp"
#include "src/model_cache/managed_inventory.hpp"
#include "src/model_cache/managed_state.hpp"
#include "src/model_cache/model_source.hpp"
#include "src/model_cache/runtime_backends.hpp"
#include "src/model_cache/runtime_binaries.hpp"
