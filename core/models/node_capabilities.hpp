#pragma once
// What the node offers the control plane: memory, cores, models and their kinds of work, and
// the Rust audit and OpenClaw runtime capabilities. Carried by the registration and heartbeat
// requests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/open_claw_request.hpp"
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

// The OpenClaw runtime host's settings and the outcome of its preflight.
struct OpenClawRuntimeNodeCapabilities {
  bool enabled = false;
  OpenClawRuntimeBackend backend = OpenClawRuntimeBackend::PodmanRootless;
  OpenClawNetworkProfile network_profile = OpenClawNetworkProfile::PackageWeb;
  std::optional<std::string> runtime_root;
  std::optional<std::string> image_digest;
  std::optional<std::uint16_t> max_runtimes;
  std::optional<std::uint32_t> memory_mb;  // per runtime
  std::optional<std::string> cpus;         // per runtime, as text
  std::optional<std::uint32_t> pids_limit;
  bool healthy = false;  // the preflight passed
  std::optional<std::string> last_error;
  bool operator==(const OpenClawRuntimeNodeCapabilities&) const = default;
};
ZARN_WIRE_RECORD(OpenClawRuntimeNodeCapabilities);

struct NodeCapabilities {
  std::uint16_t ram_gb = 0;
  std::uint16_t cpu_cores = 0;
  std::vector<std::string> supported_models;
  std::uint16_t max_concurrent_jobs = 0;
  std::vector<NodeModelExecutionCapabilities> model_execution_capabilities;
  std::optional<RustAuditNodeCapabilities> rust_audit;
  std::optional<OpenClawRuntimeNodeCapabilities> openclaw_runtime;
  bool operator==(const NodeCapabilities&) const = default;
};
ZARN_WIRE_RECORD(NodeCapabilities);

}  // namespace zarn::models
