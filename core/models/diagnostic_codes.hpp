#pragma once
// The vocabulary of node diagnostics: what an issue is about, how grave it is and whether it
// still holds. Shared by the diagnostics records and the operator actions.

#include <cstdint>

#include "core/wire/codec.hpp"

namespace zarn::models {

// The variant name is the code's display text: issues are keyed by it and their target.
enum class NodeDiagnosticCode : std::uint8_t {
  MissingLlamaCli,
  MissingLlamaTokenize,
  InvalidControlPlaneUrl,
  ControlPlaneUnreachable,
  ControlPlaneTlsPinMismatch,
  NodeAuthFailed,
  HeartbeatReportFailed,
  ManagedModelStageFailed,
  ManagedModelInventoryFailed,
  RuntimePrepareFailed,
  RuntimeExecuteFailed,
  DiskPressure,
  MemoryPressure,
  CpuSustainedSaturation,
  Other,  // an ordinary code sent as "other", not a catch-all for unknown strings
};
ZARN_WIRE_ENUM(NodeDiagnosticCode);

// Declared from least to most grave.
enum class NodeDiagnosticSeverity : std::uint8_t { Info, Warning, Error, Critical };
ZARN_WIRE_ENUM(NodeDiagnosticSeverity);

enum class NodeDiagnosticState : std::uint8_t { Active, Resolved };
ZARN_WIRE_ENUM(NodeDiagnosticState);

}  // namespace zarn::models
