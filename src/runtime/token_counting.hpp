#pragma once
// Token counts of prompts and outputs. A count comes from the model's own tokenizer and is
// cached per model and text; counting never stops a job: when the tokenizer cannot tell, the
// node estimates one token per four bytes.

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

}  // namespace zarn::runtime
