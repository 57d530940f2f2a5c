#pragma once
// The description of this agent build that registration, the start-up probe, every heartbeat
// and the status file carry.

#include "core/models/node_description.hpp"

namespace zarn::status {

// The agent's version, its tool-call protocol and the platform it was built for; a fresh
// value on every call.
models::NodeSoftwareInfo agent_software_info();

}  // namespace zarn::status
