#pragma once
// Audit artifacts at the control plane: the inputs a job references (repository archive,
// original diff, CI log) fetched and checked against their announced size and digest before the
// audit starts, and the text artifacts an audit produced uploaded before its job is reported
// complete, large ones in chunks with a manifest. Every request goes through the control-plane
// client (failover, request signatures) to "/v1/nodes/{node}/jobs/{job}/rust-artifacts/{id}".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/rust_audit_request.hpp"
#include "core/types/uuid.hpp"
#include "core/wire/codec.hpp"
#include "src/control_plane/requests.hpp"

namespace zarn::rust_audit {

inline constexpr std::size_t kArtifactUploadChunkBytes = 524288;

// The session an artifact request is signed with.
struct ArtifactSession {
  std::string node_id;
  std::string node_secret;
};

// What the job runner holds for one audit job's transfers.
struct RustAuditTransferContext {
  control_plane::HttpClientHandle client;
  control_plane::PoolHandle pool;
  Uuid job_id;
  // The session the job reports under, asked again at each fetch (the shared session when it
  // is still the node's that claimed the job, else the one the job was claimed under).
  std::function<ArtifactSession()> job_session;
  // A fetch answered 404 is tried again after attempt × this pause.
  std::chrono::milliseconds retry_pause{100};
};

// The manifest posted under an artifact's id after its chunks.
struct RustAuditChunkManifest {
  std::string artifact_id;
  std::uint64_t bytes = 0;
  std::vector<std::string> chunks;
  std::string kind = "chunked_text";
  std::string sha256;
  bool operator==(const RustAuditChunkManifest&) const = default;
};
ZARN_WIRE_RECORD(RustAuditChunkManifest);

// Not empty, not padded with white space, at most 128 bytes of ASCII letters, digits, "-", "."
// and "_", no "..". Throws Error "invalid Rust audit artifact id '{id}'".
void validate_rust_artifact_id(std::string_view id);

// Throws Error "Rust audit artifact '{id}' size mismatch: expected {}, got {}" or "... sha256
// mismatch: expected {}, got {}" (the reference's digest compared exactly).
void verify_rust_audit_artifact(std::string_view text, const models::RustAuditArtifactRef& reference);

// The artifact's text (invalid UTF-8 replaced), checked against the reference. The body is read
// as it arrives and kept only up to the announced size: what comes beyond it is counted, for the
// size mismatch to name, not kept. A 404 is tried again, five attempts in all; any other failure
// ends the fetch.
boost::asio::awaitable<std::string> fetch_rust_audit_artifact(RustAuditTransferContext context,
                                                              models::RustAuditArtifactRef reference);

// The request with its repository archive, diff and CI log filled from the referenced artifacts
// where the request does not carry them inline. Without a context the archive must be inline:
// Error "Rust audit job did not include a repo archive or artifact fetch context"; with one, a
// missing archive is Error "Rust audit job did not include a repo archive artifact".
boost::asio::awaitable<models::RustAuditExecutionRequest> resolve_rust_audit_artifacts(
    models::RustAuditExecutionRequest request, std::optional<RustAuditTransferContext> context);

// One signed POST of the bytes under the id. Errors carry the context "upload Rust audit artifact {id}".
boost::asio::awaitable<void> upload_rust_audit_result_artifact_bytes(RustAuditTransferContext context,
                                                                     ArtifactSession session, std::string id,
                                                                     std::string bytes);
// The payload whole, or when longer than one chunk, in chunks "{id}.part0000", ... cut on
// character boundaries, then the manifest under the id.
boost::asio::awaitable<void> upload_rust_audit_result_artifact_payload(RustAuditTransferContext context,
                                                                       ArtifactSession session, std::string id,
                                                                       std::string payload);
// Every payload of the map, each id checked first; the first error ends the upload.
boost::asio::awaitable<void> upload_rust_audit_result_artifacts(RustAuditTransferContext context,
                                                                std::map<std::string, std::string> payloads);

}  // namespace zarn::rust_audit
