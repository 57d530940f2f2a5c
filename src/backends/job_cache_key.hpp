#pragma once
// The key that keeps jobs sharing a prompt prefix on one resident llama-server slot or one MLX
// worker, so that the second job finds the first one's cache warm.

#include <optional>
#include <string>

#include "core/models/job_claim.hpp"

namespace zarn::backends {

// The job's `prefix_cache_key`, else its `prompt_cache_key`, trimmed; none when that is empty.
// A blank `prefix_cache_key` still wins over a `prompt_cache_key`, so such a job has no key.
std::optional<std::string> job_cache_key(const models::NodeJob& job);

}  // namespace zarn::backends
