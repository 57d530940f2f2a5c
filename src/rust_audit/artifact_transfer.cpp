/*
 * Moves audit artifacts between the node and the control plane in both directions. On the way in,
 * missing request fields are filled by fetches that cap the body at the referenced size and then
 * verify length and digest; only a 404 leads to another attempt. On the way out, a payload goes as
 * one POST or as numbered chunks followed by a manifest that lists them. Both directions build the
 * same kind of path from the session's node id, the job id and the artifact id, which is why ids
 * are validated before they are used there.
 */
#include "src/rust_audit/artifact_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "core/types/saturating.hpp"
#include "core/wire/schema.hpp"
#include "src/async/time.hpp"
#include "src/control_plane/agent_error.hpp"

namespace zarn::rust_audit {

namespace asio = boost::asio;

using wire::field;

namespace {

constexpr std::size_t kMaxArtifactIdBytes = 128;
constexpr int kFetchAttempts = 5;

constexpr auto kRustAuditChunkManifest = wire::record<RustAuditChunkManifest>(
    "RustAuditChunkManifest", field("artifact_id", &RustAuditChunkManifest::artifact_id),
    field("bytes", &RustAuditChunkManifest::bytes), field("chunks", &RustAuditChunkManifest::chunks),
    field("kind", &RustAuditChunkManifest::kind), field("sha256", &RustAuditChunkManifest::sha256));

std::string artifact_path(const ArtifactSession& session, const Uuid& job_id, std::string_view id) {
  return fmt::format("/v1/nodes/{}/jobs/{}/rust-artifacts/{}", session.node_id, job_id.to_string(), id);
}

bool id_character(char c) {
  return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

std::string size_mismatch(std::string_view id, std::uint64_t expected, std::string_view got) {
  return fmt::format("Rust audit artifact '{}' size mismatch: expected {}, got {}", id, expected, got);
}

// The body of a 2xx answer, kept no longer than the reference says: an announced Content-Length
// beyond it is refused at once; bytes beyond it that arrive unannounced are only counted, so
// that the refusal can name the size (the request's own time limit bounds the reading).
asio::awaitable<std::string> read_capped_body(control_plane::HttpStream stream,
                                              const models::RustAuditArtifactRef& reference) {
  if (auto length = control_plane::find_header(stream.headers(), "content-length")) {
    // A length that does not parse is ignored; the count of received bytes below then decides
    // alone.
    const auto announced = text::parse_unsigned(text::trim(*length), std::numeric_limits<std::uint64_t>::max());
    if (announced && *announced > reference.bytes) {
      throw Error(size_mismatch(reference.artifact_id, reference.bytes, std::to_string(*announced)));
    }
  }
  std::string body;
  std::uint64_t received = 0;
  std::exception_ptr read_failure;
  try {
    while (std::optional<std::string> chunk = co_await stream.next_chunk()) {
      received = saturating_add(received, chunk->size());
      // Once the count passes the limit it never comes back under it, so nothing more is kept.
      // With 10 bytes announced and two chunks of 6, the body holds 6 and the count is 12; the
      // check after the loop then throws, so a cut body is not returned.
      if (received <= reference.bytes) body += *chunk;
    }
  } catch (...) {
    read_failure = std::current_exception();
  }
  if (read_failure) {
    throw Error::wrap(read_failure, "failed to read text response from " + text::mask_url_credentials(stream.url()));
  }
  if (received > reference.bytes) {
    throw Error(size_mismatch(reference.artifact_id, reference.bytes, std::to_string(received)));
  }
  // The replacement happens before the size and digest are verified, so those checks see the
  // converted text and not the raw bytes.
  co_return json::utf8::to_valid_lossy(body);
}

asio::awaitable<std::string> fetch_once(const RustAuditTransferContext& context, const std::string& path,
                                        const ArtifactSession& session, const models::RustAuditArtifactRef& reference) {
  std::optional<std::string> secret(session.node_secret);
  control_plane::HttpStream stream =
      co_await control_plane::get_stream_with_failover_signed(context.client, context.pool, path, std::move(secret));
  std::string text = co_await read_capped_body(std::move(stream), reference);
  co_return text;
}

// Looks for the agent error among the causes, so that a 404 is still recognised under added
// context. Any other error, a size or digest mismatch included, gives false and is not retried.
bool is_not_found(const std::exception_ptr& error) {
  return with_caught_exception(
      error,
      [](const std::exception& e) {
        const auto* agent_error = find_cause<control_plane::AgentError>(e);
        return agent_error != nullptr && agent_error->status() == 404;
      },
      false);
}

bool blank(std::string_view text) { return text::trim(text).empty(); }

}  // namespace

ZARN_WIRE_RECORD_IMPL(RustAuditChunkManifest, kRustAuditChunkManifest)

void validate_rust_artifact_id(std::string_view id) {
  // The allowed characters leave out the slash, so an id stays a single segment of the request
  // path; ".." is refused separately because single dots are allowed.
  const bool valid = !id.empty() && text::trim(id) == id && id.size() <= kMaxArtifactIdBytes &&
                     id.find("..") == std::string_view::npos && std::all_of(id.begin(), id.end(), id_character);
  if (!valid) throw Error(fmt::format("invalid Rust audit artifact id '{}'", id));
}

void verify_rust_audit_artifact(std::string_view text, const models::RustAuditArtifactRef& reference) {
  // The length is compared first, so a truncated text is reported as a size mismatch and no digest
  // is computed for it.
  if (text.size() != reference.bytes) {
    throw Error(size_mismatch(reference.artifact_id, reference.bytes, std::to_string(text.size())));
  }
  const std::string digest = crypto::sha256_hex(text);
  if (digest != reference.sha256) {
    throw Error(fmt::format("Rust audit artifact '{}' sha256 mismatch: expected {}, got {}", reference.artifact_id,
                            reference.sha256, digest));
  }
}

asio::awaitable<std::string> fetch_rust_audit_artifact(RustAuditTransferContext context,
                                                       models::RustAuditArtifactRef reference) {
  // Trimmed before validation, so a reference whose id is padded with white space is still
  // accepted, and the path uses the trimmed form.
  const std::string id(text::trim(reference.artifact_id));
  validate_rust_artifact_id(id);
  // Asked once, before the loop: all attempts of this fetch use the same session and path.
  const ArtifactSession session = context.job_session();
  const std::string path = artifact_path(session, context.job_id, id);
  for (int attempt = 1;; ++attempt) {
    // The exception is carried out of the handler because C++ does not allow co_await inside a
    // catch block, and the pause below needs it.
    std::exception_ptr failure;
    try {
      std::string text = co_await fetch_once(context, path, session, reference);
      verify_rust_audit_artifact(text, reference);
      co_return text;
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt >= kFetchAttempts || !is_not_found(failure)) std::rethrow_exception(failure);
    // The pause grows with the attempt: with the default of 100 ms the waits are 100, 200, 300 and
    // 400 ms, one second in all before the fifth and last attempt.
    co_await async::sleep_for(context.retry_pause * attempt);
  }
}

asio::awaitable<models::RustAuditExecutionRequest> resolve_rust_audit_artifacts(
    models::RustAuditExecutionRequest request, std::optional<RustAuditTransferContext> context) {
  // Without a context nothing can be fetched: the archive must be inline, and a diff or log that
  // is only referenced stays unset.
  if (!context) {
    if (blank(request.repo_archive_base64)) {
      throw Error("Rust audit job did not include a repo archive or artifact fetch context");
    }
    co_return request;
  }
  const auto& inputs = request.input_artifacts;
  if (blank(request.repo_archive_base64)) {
    if (!inputs.repo_archive_base64) throw Error("Rust audit job did not include a repo archive artifact");
    std::string archive = co_await fetch_rust_audit_artifact(*context, *inputs.repo_archive_base64);
    request.repo_archive_base64 = std::move(archive);
  }
  // A diff or log counts as inline once it is set, even if it is empty, whereas an archive of
  // white space alone counts as missing. A reference that is absent here is no error.
  if (!request.diff && inputs.original_diff) {
    std::string diff = co_await fetch_rust_audit_artifact(*context, *inputs.original_diff);
    request.diff = std::move(diff);
  }
  if (!request.ci_log && inputs.ci_log) {
    std::string log = co_await fetch_rust_audit_artifact(*context, *inputs.ci_log);
    request.ci_log = std::move(log);
  }
  co_return request;
}

asio::awaitable<void> upload_rust_audit_result_artifact_bytes(RustAuditTransferContext context,
                                                              ArtifactSession session, std::string id,
                                                              std::string bytes) {
  // The id goes into the path as given; the chunk loop and upload_rust_audit_result_artifacts
  // validate theirs before they get here.
  std::string path = artifact_path(session, context.job_id, id);
  try {
    co_await control_plane::post_bytes_with_node_auth(context.client, context.pool, std::move(path),
                                                      std::move(bytes), session.node_secret);
  } catch (...) {
    rethrow_with_context("upload Rust audit artifact " + id);
  }
}

asio::awaitable<void> upload_rust_audit_result_artifact_payload(RustAuditTransferContext context,
                                                                ArtifactSession session, std::string id,
                                                                std::string payload) {
  // A payload of exactly 524288 bytes still goes whole. One of 1200000 ASCII bytes becomes chunks
  // of 524288, 524288 and 151424 bytes, plus the manifest.
  if (payload.size() <= kArtifactUploadChunkBytes) {
    co_await upload_rust_audit_result_artifact_bytes(context, session, id, std::move(payload));
    co_return;
  }
  // Size and digest describe the whole payload, so a reader can check the text after joining the
  // chunks in the listed order.
  RustAuditChunkManifest manifest{.artifact_id = id,
                                  .bytes = payload.size(),
                                  .sha256 = crypto::sha256_hex(payload)};
  // A view into `payload`, which must therefore not be moved or changed until the loop ends.
  std::string_view rest = payload;
  while (!rest.empty()) {
    // Cut back to the start of a character; a piece that would hold no whole character keeps
    // its bytes (invalid UTF-8 has no boundary to respect).
    std::string chunk = text::truncate_text_bytes(rest, kArtifactUploadChunkBytes);
    if (chunk.empty()) chunk = std::string(rest.substr(0, kArtifactUploadChunkBytes));
    rest.remove_prefix(chunk.size());
    // The number is the count of chunks already uploaded, so the id must be built before the
    // push_back below. The suffix ".part0000" adds 9 bytes: an id longer than 119 bytes passes its
    // own check but fails this one as soon as its payload needs chunks.
    std::string chunk_id = fmt::format("{}.part{:04}", id, manifest.chunks.size());
    validate_rust_artifact_id(chunk_id);
    co_await upload_rust_audit_result_artifact_bytes(context, session, chunk_id, std::move(chunk));
    manifest.chunks.push_back(std::move(chunk_id));
  }
  std::string manifest_json = wire::to_json(manifest);
  // Posted last, so that a manifest appears only after each chunk it names was uploaded; a failed
  // chunk leaves no manifest behind.
  co_await upload_rust_audit_result_artifact_bytes(context, session, id, std::move(manifest_json));
}

asio::awaitable<void> upload_rust_audit_result_artifacts(RustAuditTransferContext context,
                                                         std::map<std::string, std::string> payloads) {
  if (payloads.empty()) co_return;
  // One session signs the whole set, in contrast to the fetches, which each ask for their own.
  const ArtifactSession session = context.job_session();
  for (auto entry = payloads.begin(); entry != payloads.end(); ++entry) {
    // Checked just before its own upload, not for the whole map up front: payloads with smaller
    // keys have already been posted when a bad id throws.
    validate_rust_artifact_id(entry->first);
    co_await upload_rust_audit_result_artifact_payload(context, session, entry->first, std::move(entry->second));
  }
}

}  // namespace zarn::rust_audit
