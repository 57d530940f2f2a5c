/*
 * Checks that node_api_path percent-encodes the node id, so that slashes, dots, query marks, line
 * breaks and non-ASCII bytes in it neither add nor end a path segment.
 */
#include <gtest/gtest.h>

#include "src/control_plane/node_paths.hpp"

namespace zarn::control_plane {
namespace {

TEST(NodeApiPath, NodeIdStaysOneSegment) {
  const struct {
    const char* node_id;
    const char* path;
  } cases[] = {
      {"3f2b8c1e-6a4d-4f0e-9b7a-0123456789ab", "/v1/nodes/3f2b8c1e-6a4d-4f0e-9b7a-0123456789ab/heartbeat"},
      {"..", "/v1/nodes/%2E%2E/heartbeat"},
      {"a/../../admin", "/v1/nodes/a%2F%2E%2E%2F%2E%2E%2Fadmin/heartbeat"},
      {"x?y#z", "/v1/nodes/x%3Fy%23z/heartbeat"},
      {"sp ace\r\nHost: evil", "/v1/nodes/sp%20ace%0D%0AHost%3A%20evil/heartbeat"},
      {"", "/v1/nodes//heartbeat"},
      {"caf\xC3\xA9%", "/v1/nodes/caf%C3%A9%25/heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_api_path(c.node_id, "heartbeat"), c.path) << c.node_id;
  // The slash in the suffix stays a separator: of the two arguments only the id is encoded.
  EXPECT_EQ(node_api_path("n", "jobs/claim"), "/v1/nodes/n/jobs/claim");
}

}  // namespace
}  // namespace zarn::control_plane
