#pragma once
// src/model_cache: the model manager: model sources, the managed model cache and its
// actions, and the checks that the inference runtimes the models need can run here.

#include "src/model_cache/runtime_binaries.hpp"
