/*
 * Joins request ids into one bracketed string for a log line, stopping at the shared limit; an
 * empty list gives "[]".
 */
#include "src/heartbeat/cancellation_log.hpp"

#include <algorithm>

namespace zarn::heartbeat {

std::string logged_cancellation_ids(const std::vector<Uuid>& ids) {
  std::string out = "[";
  const std::size_t shown = std::min(ids.size(), kLoggedCancellationLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += ids[i].to_string();
  }
  return out + "]";
}

}  // namespace zarn::heartbeat
