#pragma once
// Token counts of prompts and outputs. A count comes from the model's own tokenizer and is
// cached per model and text; counting never stops a job: when the tokenizer cannot tell, the
// node estimates one token per four bytes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/model_cache/model_source.hpp"

namespace zarn::runtime {

// "{descriptor}:{SHA-256 of the text, lower-case hex}:{byte length}": the key carries a digest,
// so keys stay short whatever the text's size.
std::string token_count_cache_key(const model_cache::ModelSource& source, std::string_view text);

// 0 for empty or white-space-only text, else ceil(bytes / 4) over the whole text (surrounding
// white space included), saturating at the largest 32-bit count.
std::uint32_t estimate_token_count(std::string_view text) noexcept;

// The time limit of one tokenizer run: 1 s when `inference_timeout_secs` is 0, else at most 15 s.
std::chrono::seconds token_count_time_limit(std::uint64_t inference_timeout_secs) noexcept;
// The time limit of a model download (warm-up) in seconds: at least 30 minutes.
std::uint64_t hugging_face_warmup_time_limit_secs(std::uint64_t inference_timeout_secs) noexcept;

}  // namespace zarn::runtime
