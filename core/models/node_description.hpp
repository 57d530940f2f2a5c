#pragma once
// What the node tells the control plane about its software and how it executes jobs; carried
// by the registration and heartbeat requests and, for the software, by the status file.

#include <cstdint>
#include <optional>
#include <string>

#include "core/wire/codec.hpp"

namespace zarn::models {

// The text a software description holds for every value it could not learn.
std::string unknown_software_value();

// The agent's software and platform. The one description record the node reads back (from
// the status file), where every text it lacks becomes "unknown".
struct NodeSoftwareInfo {
  std::string agent_version = unknown_software_value();
  std::string build_version = unknown_software_value();
  std::optional<std::string> build_commit;
  std::string tool_protocol_version = unknown_software_value();
  std::string platform_os = unknown_software_value();
  std::string platform_arch = unknown_software_value();
  bool operator==(const NodeSoftwareInfo&) const = default;
};
ZARN_WIRE_RECORD(NodeSoftwareInfo);

struct NodeExecutionProfile {
  std::string runtime_backend;
  std::optional<std::string> model_artifact_hash;
  std::optional<std::string> quantization;
  std::uint32_t context_window = 0;
  std::optional<std::string> tokenizer_revision;
  bool operator==(const NodeExecutionProfile&) const = default;
};
ZARN_WIRE_RECORD(NodeExecutionProfile);

}  // namespace zarn::models
