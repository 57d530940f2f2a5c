#pragma once
// The payload of an OpenClaw job (one turn of a session run in a persistent rootless container)
// and the enumerations that describe a runtime; the backend and network profile are also what
// the node reports for its OpenClaw host.

#include <string>

#include "core/models/chat.hpp"
#include "core/types/uuid.hpp"
#include "core/wire/codec.hpp"

namespace zarn::models {

enum class OpenClawRuntimeScope { User };
ZARN_WIRE_ENUM(OpenClawRuntimeScope);

enum class OpenClawRuntimeBackend { PodmanRootless };
ZARN_WIRE_ENUM(OpenClawRuntimeBackend);

// Printed as the variant name ("PackageWeb") in the node's own texts and container labels.
enum class OpenClawNetworkProfile { DenyByDefault, PackageWeb, OpenEgress };
ZARN_WIRE_ENUM(OpenClawNetworkProfile);

struct OpenClawExecutionRequest {
  ChatExecutionRequest chat;
  std::string openclaw_session_id;
  Uuid runtime_id;
  std::string user_id_hash;
  OpenClawRuntimeScope runtime_scope = OpenClawRuntimeScope::User;
  OpenClawRuntimeBackend runtime_backend = OpenClawRuntimeBackend::PodmanRootless;
  OpenClawNetworkProfile network_profile = OpenClawNetworkProfile::PackageWeb;
  bool operator==(const OpenClawExecutionRequest&) const = default;
};
ZARN_WIRE_RECORD(OpenClawExecutionRequest);

}  // namespace zarn::models
