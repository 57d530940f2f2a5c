#pragma once
// How long a job's prompt prefill may wait for the resident server's answer.

#include <cstdint>

#include "src/config/environment.hpp"

namespace zarn::runtime {

// ZARN_PREFILL_WARMUP_BUDGET_MS in milliseconds: trimmed, an optional "+" then decimal digits
// within 64 bits; 0 turns the prefill off. Unset, blank, not text or anything else: 150.
std::uint64_t prefill_warmup_budget_ms(const config::Environment& env = config::Environment::process());

}  // namespace zarn::runtime
