#pragma once
// What the node offers the control plane: per-model kinds of work and the Rust audit
// capability. Carried by the registration and heartbeat requests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/codec.hpp"

namespace zarn::models {

struct NodeModelExecutionCapabilities {
  std::string model;
  bool chat = false;
  bool embeddings = false;
  bool tools = false;
  bool operator==(const NodeModelExecutionCapabilities&) const = default;
};
ZARN_WIRE_RECORD(NodeModelExecutionCapabilities);

// Unlike the other description records, its two optional figures are written as null when
// unknown, never left out.
struct RustAuditNodeCapabilities {
  bool enabled = false;
  bool cargo = false;
  bool rustc = false;
  bool git = false;
  bool tar = false;
  std::optional<std::string> work_root;
  std::string trust_tier;  // free text declared by the operator
  std::string sandbox_isolation;
  bool network_isolation = false;
  std::optional<std::uint64_t> disk_free_bytes;
  std::vector<std::string> supported_checks;
  std::vector<std::string> supported_cargo_cache_policies;
  bool operator==(const RustAuditNodeCapabilities&) const = default;
};
ZARN_WIRE_RECORD(RustAuditNodeCapabilities);

}  // namespace zarn::models
