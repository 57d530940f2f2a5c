#pragma once
// core/models: the records the node exchanges with the control plane (registration, heartbeat,
// diagnostics, job claim and reports, usage receipts, replica discovery), the status file with
// the transport observations it keeps, and the job payloads with their results, each with its
// JSON table, plus the pure functions that belong with them.

#include "core/models/chat.hpp"
#include "core/models/chat_content.hpp"
#include "core/models/chat_result.hpp"
#include "core/models/control_plane_records.hpp"
#include "core/models/diagnostic_codes.hpp"
#include "core/models/diagnostics.hpp"
#include "core/models/embeddings.hpp"
#include "core/models/execution_request.hpp"
#include "core/models/execution_result.hpp"
#include "core/models/heartbeat_answer.hpp"
#include "core/models/heartbeat_request.hpp"
#include "core/models/host_telemetry.hpp"
#include "core/models/job_claim.hpp"
#include "core/models/job_failure.hpp"
#include "core/models/job_reports.hpp"
#include "core/models/node_capabilities.hpp"
#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "core/models/open_claw_request.hpp"
#include "core/models/open_claw_result.hpp"
#include "core/models/open_claw_runtime_status.hpp"
#include "core/models/operator_actions.hpp"
#include "core/models/registration.hpp"
#include "core/models/rust_audit_request.hpp"
#include "core/models/rust_audit_result.hpp"
#include "core/models/status_snapshot.hpp"
#include "core/models/usage_receipt.hpp"
