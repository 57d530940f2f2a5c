#pragma once
// Control-plane API paths that name the node. The node id comes from the session file or from
// a control-plane answer, so it enters the path as one percent-encoded segment: whatever it
// holds, it can neither add segments ("/", "..") nor break the request line.

#include <string>
#include <string_view>

namespace zarn::control_plane {

// Every byte outside ALPHA, DIGIT, "-", "_" and "~" written as %XX (upper-case hex); "." is
// encoded too, so that no segment reads as "." or "..". A hyphenated UUID comes out unchanged.
std::string percent_encode_path_segment(std::string_view segment);

// "/v1/nodes/{node id}/{tail}" with the node id encoded; `tail` is the agent's own text
// ("heartbeat", "jobs/claim", ...) and is used as it stands.
std::string node_api_path(std::string_view node_id, std::string_view tail);

}  // namespace zarn::control_plane
