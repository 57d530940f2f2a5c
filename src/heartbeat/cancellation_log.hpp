#pragma once
// How cancellations from a heartbeat answer reach the log: an answer may list any number of
// request ids, and the log must not be flooded by what a peer sends, so only the first few ids
// are shown, with the count of all of them.

#include <cstddef>
#include <string>
#include <vector>

#include "core/types/uuid.hpp"

namespace zarn::heartbeat {

inline constexpr std::size_t kLoggedCancellationLimit = 32;

// The first kLoggedCancellationLimit ids as bare hyphenated text, separated by ", ", inside
// square brackets: "[0f1e..., 9b2f...]".
std::string logged_cancellation_ids(const std::vector<Uuid>& ids);

}  // namespace zarn::heartbeat
