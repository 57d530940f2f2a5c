/*
 * Settles a job's two optional cache keys into one trimmed string, choosing between them by
 * presence before it looks at the content.
 */
#include "src/backends/job_cache_key.hpp"

#include <string_view>

#include "core/text/text.hpp"

namespace zarn::backends {

std::optional<std::string> job_cache_key(const models::NodeJob& job) {
  const std::optional<std::string>& key = job.prefix_cache_key ? job.prefix_cache_key : job.prompt_cache_key;
  if (!key) return std::nullopt;
  const std::string_view trimmed = text::trim(*key);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zarn::backends
