/*
 * Writes the control plane's cache policy hint to the log as one line, and changes nothing in the
 * cache.
 */
#include "src/model_cache/cache_policy.hpp"

#include <spdlog/spdlog.h>

#include <string>

#include "src/config/logging.hpp"

namespace zarn::model_cache {
namespace {

// Keeps an absent number, "none", apart from a given 0.
std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

}  // namespace

void log_cache_policy_hint(const std::optional<models::NodeModelCachePolicyHint>& hint) {
  if (!hint) return;
  // Presence counts, not value, so a max_cache_bytes of 0 is logged. preserve_recently_used is not
  // tested: a hint with only that field stays silent.
  if (hint->desired_model_ids.empty() && hint->protected_model_ids.empty() && !hint->max_cache_bytes &&
      !hint->target_free_bytes) {
    return;
  }
  spdlog::info(config::log_line("received model cache policy hint",
                                {{"desired_models", config::log_list(hint->desired_model_ids)},
                                 {"protected_models", config::log_list(hint->protected_model_ids)},
                                 {"max_cache_bytes", optional_number(hint->max_cache_bytes)},
                                 {"target_free_bytes", optional_number(hint->target_free_bytes)},
                                 {"preserve_recently_used", optional_number(hint->preserve_recently_used)}}));
}

}  // namespace zarn::model_cache
