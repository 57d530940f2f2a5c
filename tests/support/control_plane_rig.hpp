#pragma once
// What a test of control-plane traffic needs beside the fake: a status file in a private
// directory with its writer (writing every change at once), a verifying client that trusts the test CA, and a pool over the
// given base URLs on the test runtime. Pins make the client pinned and the pool require HTTPS.

#include <memory>
#include <string>
#include <vector>

#include "src/control_plane/http_client.hpp"
#include "src/control_plane/pool.hpp"
#include "src/status/status_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::test_support {

struct ControlPlaneRig {
  explicit ControlPlaneRig(std::vector<std::string> base_urls, std::vector<std::string> pins = {});

  // The status file as last written.
  models::AgentStatusSnapshot status() const;
  // The pool's base URLs in the order the next request would try them.
  std::vector<std::string> failover_order() const;

  TempDir dir;
  std::shared_ptr<status::AgentStatusWriter> writer;
  std::shared_ptr<control_plane::HttpClient> client;
  std::shared_ptr<control_plane::ControlPlanePool> pool;
};

}  // namespace zarn::test_support
