#pragma once
// The state of one OpenClaw runtime (a persistent container on the node), as the node reports it
// in its runtime inventory and in the result of an OpenClaw job.

#include "core/wire/codec.hpp"

namespace zarn::models {

enum class OpenClawRuntimeStatus { Starting, Ready, Running, Paused, Unavailable, Failed };
ZARN_WIRE_ENUM(OpenClawRuntimeStatus);

}  // namespace zarn::models
