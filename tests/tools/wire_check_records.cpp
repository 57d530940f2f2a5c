/*
 * Holds the table that ties command-line names to wire types, from job payloads and node reports
 * to backend messages and the agent session. The main function walks it in order, compares names
 * and calls the matching entry's function on the JSON from stdin; that function is an instance of
 * one template for the entry's type and returns the record written back or an error line. The
 * caller therefore handles every type through the same plain function pointer and needs none of
 * their headers. A type without an entry cannot be checked by name: the tool reports an unknown
 * record and exits with 2.
 */
#include "core/models/models.hpp"
#include "src/backends/llama/llama_server_records.hpp"
#include "src/backends/mlx/mlx_worker_records.hpp"
#include "src/context/agent_session.hpp"
#include "src/rust_audit/model_replies.hpp"
#include "tests/support/wire_samples.hpp"
#include "tests/tools/wire_check.hpp"

namespace zarn::wire_check {

// Takes no input and has no failing path: each call gives the same entries in the same order. The
// caller stops at the first equal name, so a name entered twice would hide the later entry without
// any compile error. Names match exactly, letter case included: "chatrole" does not find ChatRole.
// The using directive inside the body covers the types of the models namespace only; types from
// backends, rust_audit, context and test_support are written with their namespace, while their
// command-line names leave it out, as in LlamaServerCompletionRequest.
std::span<const Entry> records() {
  using namespace zarn::models;
  // Type and name are paired by hand and nothing here compares them, so both must be changed
  // together: entry<NodeJob>("NodeJob") makes the argument NodeJob run wire_outcome<NodeJob>. Two
  // names differ from their type because the type is a vector: ChatToolDefinitions and
  // ControlPlaneReplicaList check whole lists, and their element types have entries of their own.
  // As a constexpr table it is built at compile time from string literals and function addresses,
  // so there is no start-up order to respect. A new type must work with the wire_outcome template,
  // otherwise its entry stops the build.
  static constexpr Entry kRecords[] = {
      entry<test_support::SampleRecord>("SampleRecord"),
      entry<test_support::SamplePair>("SamplePair"),
      entry<test_support::SampleShape>("SampleShape"),
      entry<test_support::SampleChoice>("SampleChoice"),
      // Job payloads and results.
      entry<ChatRole>("ChatRole"),
      entry<ChatToolType>("ChatToolType"),
      entry<ChatToolChoiceMode>("ChatToolChoiceMode"),
      entry<ChatToolFunctionCall>("ChatToolFunctionCall"),
      entry<ChatToolCall>("ChatToolCall"),
      entry<ChatFunctionDefinition>("ChatFunctionDefinition"),
      entry<ChatToolDefinition>("ChatToolDefinition"),
      entry<std::vector<ChatToolDefinition>>("ChatToolDefinitions"),
      entry<ChatNamedToolFunction>("ChatNamedToolFunction"),
      entry<ChatNamedToolChoice>("ChatNamedToolChoice"),
      entry<ChatToolChoice>("ChatToolChoice"),
      entry<ChatMessage>("ChatMessage"),
      entry<ChatExecutionRequest>("ChatExecutionRequest"),
      entry<RustAuditEndpointType>("RustAuditEndpointType"),
      entry<RustAuditModelPolicy>("RustAuditModelPolicy"),
      entry<RustAuditArtifactRef>("RustAuditArtifactRef"),
      entry<RustAuditInputArtifacts>("RustAuditInputArtifacts"),
      entry<RustAuditCargoOptions>("RustAuditCargoOptions"),
      entry<RustAuditRepairOptions>("RustAuditRepairOptions"),
      entry<RustAuditReviewOptions>("RustAuditReviewOptions"),
      entry<RustAuditRequestOptions>("RustAuditRequestOptions"),
      entry<RustAuditRouterThresholds>("RustAuditRouterThresholds"),
      entry<RustAuditExecutionRequest>("RustAuditExecutionRequest"),
      entry<OpenClawRuntimeScope>("OpenClawRuntimeScope"),
      entry<OpenClawRuntimeBackend>("OpenClawRuntimeBackend"),
      entry<OpenClawNetworkProfile>("OpenClawNetworkProfile"),
      entry<OpenClawExecutionRequest>("OpenClawExecutionRequest"),
      entry<EmbeddingsExecutionRequest>("EmbeddingsExecutionRequest"),
      entry<InferenceExecutionRequest>("InferenceExecutionRequest"),
      entry<RustAuditPipelineTrace>("RustAuditPipelineTrace"),
      entry<RustAuditCommandResult>("RustAuditCommandResult"),
      entry<RustAuditRepairAttempt>("RustAuditRepairAttempt"),
      entry<RustAuditFinding>("RustAuditFinding"),
      entry<RustAuditReviewResult>("RustAuditReviewResult"),
      entry<RustAuditDependencyReport>("RustAuditDependencyReport"),
      entry<RustAuditBillingMetadata>("RustAuditBillingMetadata"),
      entry<RustAuditExecutionResult>("RustAuditExecutionResult"),
      entry<ChatExecutionResult>("ChatExecutionResult"),
      entry<EmbeddingsExecutionResult>("EmbeddingsExecutionResult"),
      entry<OpenClawRuntimeStatus>("OpenClawRuntimeStatus"),
      entry<OpenClawToolExecutionResult>("OpenClawToolExecutionResult"),
      entry<OpenClawExecutionResult>("OpenClawExecutionResult"),
      entry<InferenceExecutionResult>("InferenceExecutionResult"),
      entry<InferenceFinishReason>("InferenceFinishReason"),
      // Local backend exchanges and audit model replies.
      entry<backends::LlamaServerCompletionRequest>("LlamaServerCompletionRequest"),
      entry<backends::LlamaServerCompletionChunk>("LlamaServerCompletionChunk"),
      entry<backends::MlxWorkerGenerateRequest>("MlxWorkerGenerateRequest"),
      entry<backends::MlxWorkerEvent>("MlxWorkerEvent"),
      entry<rust_audit::RustWorkerTriageJson>("RustWorkerTriageJson"),
      entry<rust_audit::RustReviewerJson>("RustReviewerJson"),
      // Enumerations of the node records.
      entry<NodeModelCacheState>("NodeModelCacheState"),
      entry<ManagedModelInventoryState>("ManagedModelInventoryState"),
      entry<PressureLevel>("PressureLevel"),
      entry<PowerSource>("PowerSource"),
      entry<NodeDiagnosticCode>("NodeDiagnosticCode"),
      entry<NodeDiagnosticSeverity>("NodeDiagnosticSeverity"),
      entry<NodeDiagnosticState>("NodeDiagnosticState"),
      entry<NodeOperatorActionKind>("NodeOperatorActionKind"),
      entry<NodeOperatorActionState>("NodeOperatorActionState"),
      entry<NodeJobPhase>("NodeJobPhase"),
      entry<NodeJobFailureClass>("NodeJobFailureClass"),
      entry<NodeStatus>("NodeStatus"),
      entry<NodeModelActionState>("NodeModelActionState"),
      entry<NodeModelActionKind>("NodeModelActionKind"),
      entry<NodeTrustTier>("NodeTrustTier"),
      entry<NodeProbationState>("NodeProbationState"),
      entry<NodeBondStatus>("NodeBondStatus"),
      // Node description and inventory.
      entry<NodeSoftwareInfo>("NodeSoftwareInfo"),
      entry<NodeExecutionProfile>("NodeExecutionProfile"),
      entry<NodeModelExecutionCapabilities>("NodeModelExecutionCapabilities"),
      entry<RustAuditNodeCapabilities>("RustAuditNodeCapabilities"),
      entry<OpenClawRuntimeNodeCapabilities>("OpenClawRuntimeNodeCapabilities"),
      entry<NodeCapabilities>("NodeCapabilities"),
      entry<NodeModelCacheStateReport>("NodeModelCacheStateReport"),
      entry<ManagedModelReadinessReport>("ManagedModelReadinessReport"),
      entry<NodeManagedModelInventoryReport>("NodeManagedModelInventoryReport"),
      entry<OpenClawRuntimeInventoryReport>("OpenClawRuntimeInventoryReport"),
      // Host telemetry.
      entry<NodeHostTelemetry>("NodeHostTelemetry"),
      entry<NodeGpuTelemetry>("NodeGpuTelemetry"),
      // Diagnostics and operator actions.
      entry<NodeDiagnosticIssue>("NodeDiagnosticIssue"),
      entry<NodeDiagnosticEvent>("NodeDiagnosticEvent"),
      entry<NodeDiagnosticSnapshot>("NodeDiagnosticSnapshot"),
      entry<NodeStartupDiagnosticsRequest>("NodeStartupDiagnosticsRequest"),
      entry<StartupNodeDiagnosticReport>("StartupNodeDiagnosticReport"),
      entry<NodeOperatorAction>("NodeOperatorAction"),
      // Job claim and job reports.
      entry<NodeClaimJobRequest>("NodeClaimJobRequest"),
      entry<InferenceParameters>("InferenceParameters"),
      entry<NodeJob>("NodeJob"),
      entry<NodeClaimJobResponse>("NodeClaimJobResponse"),
      entry<NodeJobPrepareRequest>("NodeJobPrepareRequest"),
      entry<NodeJobPrepareResponse>("NodeJobPrepareResponse"),
      entry<NodeProcessTelemetry>("NodeProcessTelemetry"),
      entry<NodeChatToolCallDelta>("NodeChatToolCallDelta"),
      entry<NodeChatProgressDelta>("NodeChatProgressDelta"),
      entry<NodeJobProgressRequest>("NodeJobProgressRequest"),
      entry<NodeJobCompletionRequest>("NodeJobCompletionRequest"),
      entry<NodeJobFailureRequest>("NodeJobFailureRequest"),
      entry<NodeJobCancelRequest>("NodeJobCancelRequest"),
      // Usage receipts.
      entry<NodeUsageReceipt>("NodeUsageReceipt"),
      entry<NodeUsageReceiptSubmitRequest>("NodeUsageReceiptSubmitRequest"),
      entry<NodeUsageReceiptSubmitResponse>("NodeUsageReceiptSubmitResponse"),
      // Registration, recovery, secret rotation and session.
      entry<NodeRegistrationRequest>("NodeRegistrationRequest"),
      entry<NodeRegistrationResponse>("NodeRegistrationResponse"),
      entry<NodeRecoveryChallengeRequest>("NodeRecoveryChallengeRequest"),
      entry<NodeRecoveryChallengeResponse>("NodeRecoveryChallengeResponse"),
      entry<NodeRecoverRequest>("NodeRecoverRequest"),
      entry<NodeSecretRotationResponse>("NodeSecretRotationResponse"),
      entry<context::AgentSession>("AgentSession"),
      // Heartbeat request.
      entry<NodeModelActionUpdate>("NodeModelActionUpdate"),
      entry<NodeOperatorActionUpdate>("NodeOperatorActionUpdate"),
      entry<NodeHeartbeatRequest>("NodeHeartbeatRequest"),
      // Heartbeat answer.
      entry<NodeHeartbeatResponse>("NodeHeartbeatResponse"),
      entry<NodeModelAction>("NodeModelAction"),
      entry<ManagedModelArtifact>("ManagedModelArtifact"),
      entry<NodeModelCachePolicyHint>("NodeModelCachePolicyHint"),
      // Status file and control-plane transport.
      entry<AgentStatusSnapshot>("AgentStatusSnapshot"),
      entry<ControlPlaneTlsObservation>("ControlPlaneTlsObservation"),
      entry<ControlPlaneReplicaDiscoveryView>("ControlPlaneReplicaDiscoveryView"),
      entry<std::vector<ControlPlaneReplicaDiscoveryView>>("ControlPlaneReplicaList"),
  };
  // The array converts to the span by itself and its length comes from the array type, so no count
  // has to be kept in step when entries are added or removed. The span owns nothing: it stays
  // valid after the return only because kRecords is static, whereas a plain local array would end
  // with the call and leave it dangling. The names are views of string literals, which also last
  // for the whole run, so a caller may hold on to an entry or its name. The const element type
  // keeps callers from altering the shared table.
  return kRecords;
}

}  // namespace zarn::wire_check
