#pragma once
// The real zarn-agent with the OpenClaw runtime host enabled on a FakeOpenClawHost's stand-ins,
// against a NodeControlPlane.
//
// The host's preflight asks for cgroups v2. On a host with cgroups v1 the agent runs in a mount
// namespace of its own whose /sys/fs/cgroup holds a cgroup.controllers file; where neither is
// possible, openclaw_agent_can_run() is false and the tests skip.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/node_control_plane.hpp"

namespace zarn::test_support {

// The digest-pinned image the agents below are given.
std::string openclaw_agent_image();

bool openclaw_agent_can_run();

// Starts `zarn-agent run` with `home` as its home and session folder, short heartbeat and claim
// periods, the host enabled (the image above, the host's runtime root, containers started
// through the stand-in systemd-run) and the stand-ins first on its PATH; `extra_args` and
// `extra_environment` are added (the model options go there).
std::unique_ptr<AgentProcess> start_openclaw_agent(const FakeOpenClawHost& host, const NodeControlPlane& plane,
                                                   const std::filesystem::path& home,
                                                   const std::vector<std::string>& extra_args,
                                                   const std::vector<std::string>& extra_environment = {});

}  // namespace zarn::test_support
