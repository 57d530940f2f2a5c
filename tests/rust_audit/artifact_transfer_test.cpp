/*
 * Checks how audit artifacts travel between a node and the control plane: which ids are accepted,
 * how size and digest are verified, how downloads retry, when inline text replaces a download, and
 * how uploads are split. The network tests register canned answers on a fake server, run the
 * transfer functions to completion with run_async, then read back the recorded requests, so both
 * the outcome and the traffic are pinned. Failures are compared as text through error_text, which
 * gives "no error" on success. Answers must be registered before the call that needs them, and
 * request counts accumulate over a rig's lifetime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/json/dynamic.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/rust_audit/artifact_transfer.hpp"
#include "tests/support/control_plane_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::rust_audit {
namespace {

using namespace std::chrono_literals;
using models::RustAuditArtifactRef;
using test_support::error_text;
using test_support::FakeControlPlane;
using test_support::run_async;

// The same id is spelled out again inside kArtifacts, so the two must change together or the
// canned answers no longer match the requested paths.
const Uuid kJob = *Uuid::parse("0b6c3c9e-54d4-4f8e-9a3a-3f1f2f6a7b01");
const std::string kNode = "7d1e0c4a-3b55-4c7e-9a51-0f6a2d8c9b10";
const std::string kArtifacts = "/v1/nodes/" + kNode + "/jobs/0b6c3c9e-54d4-4f8e-9a3a-3f1f2f6a7b01/rust-artifacts/";

// Size and digest both come from `text`, so a test provokes a mismatch by serving something other
// than the text given here.
RustAuditArtifactRef reference_for(std::string id, std::string_view text) {
  return {.artifact_id = std::move(id), .sha256 = crypto::sha256_hex(text), .bytes = text.size()};
}

struct TransferRig {
  TransferRig() : fake(&test_support::test_pki().leaf), rig({fake.base_url()}) {}

  // The 1ms pause keeps the retry tests quick, since a lasting 404 is retried four times.
  RustAuditTransferContext context() const {
    return {.client = rig.client,
            .pool = rig.pool,
            .job_id = kJob,
            .job_session = [] { return ArtifactSession{kNode, "s3cret"}; },
            .retry_pause = 1ms};
  }
  // Returns the error text, or "no error". `text` is written only after a successful fetch,
  // because a thrown error skips the assignment.
  std::string fetch(const RustAuditArtifactRef& reference, std::string* text = nullptr) {
    return error_text([&] {
      std::string fetched = run_async(fetch_rust_audit_artifact(context(), reference));
      if (text) *text = std::move(fetched);
    });
  }

  // Must stay declared before `rig`: members are built in declaration order, and `rig` is
  // constructed from this server's base URL.
  FakeControlPlane fake;
  test_support::ControlPlaneRig rig;
};

TEST(RustArtifactId, Rule) {
  // 128 bytes is the longest accepted id; the next loop shows 129 refused.
  for (const std::string& id : {std::string("worker_model_output_1.txt"), std::string("a-b.c_d"),
                                std::string(128, 'x')}) {
    EXPECT_EQ(error_text([&] { validate_rust_artifact_id(id); }), "no error") << id;
  }
  // Dots are accepted singly, as in "a-b.c_d", but not as a pair. " a" is refused too, so the
  // validator does not trim; the fetch does that itself.
  for (const std::string& id : {std::string(""), std::string(129, 'x'), std::string("a/b"), std::string("a\\b"),
                                std::string("a..b"), std::string("a b"), std::string(" a"), std::string("é")}) {
    EXPECT_EQ(error_text([&] { validate_rust_artifact_id(id); }), "invalid Rust audit artifact id '" + id + "'");
  }
}

TEST(VerifyRustAuditArtifact, SizeThenDigest) {
  // The padded id shows that verification quotes the id as given, spaces included.
  const auto reference = reference_for(" diff ", "abc");
  EXPECT_EQ(error_text([&] { verify_rust_audit_artifact("abc", reference); }), "no error");
  // "abcd" is wrong in both size and digest, yet the error names the size, which proves the order.
  // "abd" has the right length and so reaches the digest check.
  EXPECT_EQ(error_text([&] { verify_rust_audit_artifact("abcd", reference); }),
            "Rust audit artifact ' diff ' size mismatch: expected 3, got 4");
  EXPECT_EQ(error_text([&] { verify_rust_audit_artifact("abd", reference); }),
            "Rust audit artifact ' diff ' sha256 mismatch: expected " + reference.sha256 + ", got " +
                crypto::sha256_hex("abd"));
  // The digest comparison is case-sensitive: the right hash in upper case is still a mismatch.
  auto upper = reference;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(error_text([&] { verify_rust_audit_artifact("abc", upper); }).find("sha256 mismatch"), std::string::npos);
}

TEST(FetchRustAuditArtifact, SignedUnderTheTrimmedIdAndRetriedOnNotFound) {
  TransferRig t;
  // Four 404s and then the body: the fifth and last permitted attempt succeeds, hence the five
  // requests below.
  t.fake.script("GET", kArtifacts + "repo.b64", {{.status = 404}, {.status = 404}, {.status = 404}, {.status = 404},
                                                 {.body = "archive text"}});
  std::string text;
  EXPECT_EQ(t.fetch(reference_for("  repo.b64 ", "archive text"), &text), "no error");
  EXPECT_EQ(text, "archive text");
  const auto requests = t.fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].path, kArtifacts + "repo.b64");
  EXPECT_EQ(requests[0].header("x-node-secret"), "s3cret");
  // Only the signature's presence is checked, not its value.
  EXPECT_TRUE(requests[0].header("x-node-signature"));

  // A fifth 404 ends the fetch with the control plane's error; any other status is not retried.
  TransferRig missing;
  missing.fake.respond("GET", kArtifacts + "gone", {.status = 404, .body = "no such artifact"});
  EXPECT_EQ(missing.fetch(reference_for("gone", "x")),
            "request to " + missing.fake.base_url() + kArtifacts + "gone failed with 404 Not Found: no such artifact");
  EXPECT_EQ(missing.fake.request_count(), 5u);
  TransferRig broken;
  broken.fake.respond("GET", kArtifacts + "x", {.status = 500});
  EXPECT_NE(broken.fetch(reference_for("x", "x")).find("500"), std::string::npos);
  EXPECT_EQ(broken.fake.request_count(), 1u);

  // An invalid id is refused before any request.
  TransferRig invalid;
  EXPECT_EQ(invalid.fetch(reference_for("../x", "x")), "invalid Rust audit artifact id '../x'");
  EXPECT_EQ(invalid.fake.request_count(), 0u);
}

TEST(FetchRustAuditArtifact, ABodyOfAnotherSizeIsRefusedWithItsSize) {
  TransferRig t;
  t.fake.respond("GET", kArtifacts + "whole", {.body = "0123456789X"});
  EXPECT_EQ(t.fetch(reference_for("whole", "0123456789")),
            "Rust audit artifact 'whole' size mismatch: expected 10, got 11");
  // Without a length announced, what passes the size is counted, not kept.
  t.fake.respond("GET", kArtifacts + "stream",
                 {.chunks = std::vector<std::string>(64, std::string(4096, 'z')), .chunk_interval = 5ms});
  // The error gives the full streamed size, 64 × 4096 = 262144, so reading goes on after the tenth
  // byte instead of stopping there.
  EXPECT_EQ(t.fetch(reference_for("stream", "0123456789")),
            "Rust audit artifact 'stream' size mismatch: expected 10, got 262144");
  // The limit is crossed inside the second chunk: 5 + 6 = 11 bytes.
  t.fake.respond("GET", kArtifacts + "one-more", {.chunks = {"01234", "56789X"}});
  EXPECT_EQ(t.fetch(reference_for("one-more", "0123456789")),
            "Rust audit artifact 'one-more' size mismatch: expected 10, got 11");
  t.fake.respond("GET", kArtifacts + "short", {.body = "012345678"});
  EXPECT_EQ(t.fetch(reference_for("short", "0123456789")),
            "Rust audit artifact 'short' size mismatch: expected 10, got 9");
  // Chunks that add up to exactly the expected 10 bytes pass, so chunking alone is no reason for
  // refusal.
  t.fake.respond("GET", kArtifacts + "chunked", {.chunks = {"01234", "56789"}});
  EXPECT_EQ(t.fetch(reference_for("chunked", "0123456789")), "no error");
}

TEST(ResolveRustAuditArtifacts, InlineTextWinsAndReferencesAreFetched) {
  models::RustAuditExecutionRequest request;
  EXPECT_EQ(error_text([&] { run_async(resolve_rust_audit_artifacts(request, std::nullopt)); }),
            "Rust audit job did not include a repo archive or artifact fetch context");
  request.repo_archive_base64 = "inline";
  // With the archive inline, no fetch context is needed and the request comes back unchanged.
  EXPECT_EQ(run_async(resolve_rust_audit_artifacts(request, std::nullopt)), request);

  TransferRig t;
  t.fake.respond("GET", kArtifacts + "archive", {.body = "fetched archive"});
  t.fake.respond("GET", kArtifacts + "diff", {.body = "fetched diff"});
  t.fake.respond("GET", kArtifacts + "log", {.body = "fetched log"});
  request.input_artifacts = {.repo_archive_base64 = reference_for("archive", "fetched archive"),
                             .original_diff = reference_for("diff", "fetched diff"),
                             .ci_log = reference_for("log", "fetched log")};
  request.ci_log = "inline log";
  const auto resolved = run_async(resolve_rust_audit_artifacts(request, t.context()));
  EXPECT_EQ(resolved.repo_archive_base64, "inline");
  EXPECT_EQ(resolved.diff, "fetched diff");
  EXPECT_EQ(resolved.ci_log, "inline log");
  // Three references were given, but the archive and the log had inline text, so only the diff was
  // downloaded.
  EXPECT_EQ(t.fake.request_count(), 1u);

  // An archive of nothing but whitespace counts as absent, so its reference is fetched.
  request.repo_archive_base64 = " \n";
  EXPECT_EQ(run_async(resolve_rust_audit_artifacts(request, t.context())).repo_archive_base64, "fetched archive");
  // With a context but neither text nor reference, the error differs from the one given when the
  // context is missing too.
  request.input_artifacts.repo_archive_base64.reset();
  EXPECT_EQ(error_text([&] { run_async(resolve_rust_audit_artifacts(request, t.context())); }),
            "Rust audit job did not include a repo archive artifact");
}

TEST(UploadRustAuditArtifacts, WholeOrInChunksWithAManifest) {
  TransferRig t;
  for (const char* id : {"exact", "report_1.part0000", "report_1.part0001", "report_1"}) {
    t.fake.respond("POST", kArtifacts + id, {.body = "{}"});
  }
  std::string payload;
  // Three-byte characters: the cut at 524288 bytes would split one, so the first chunk ends before it.
  while (payload.size() < 524288) payload += "€";
  payload += "tail";
  // "exact" is precisely 524288 bytes, the largest payload sent whole. The map iterates in id
  // order, which fixes the request order checked below.
  const std::map<std::string, std::string> payloads{{"exact", std::string(524288, 'e')}, {"report_1", payload}};
  ASSERT_EQ(error_text([&] { run_async(upload_rust_audit_result_artifacts(t.context(), payloads)); }), "no error");
  const auto requests = t.fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, kArtifacts + "exact");
  EXPECT_EQ(requests[0].body.size(), 524288u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].path, kArtifacts + "report_1.part0000");
  // 524288 is not a multiple of 3, so the cut moves back to 174762 whole characters, 524286 bytes.
  // The second chunk holds the last character and "tail", 7 bytes.
  EXPECT_EQ(requests[1].body.size(), 524286u);
  EXPECT_EQ(requests[2].path, kArtifacts + "report_1.part0001");
  EXPECT_EQ(requests[1].body + requests[2].body, payload);
  // The manifest goes last, under the plain id, after the chunks it lists.
  EXPECT_EQ(requests[3].path, kArtifacts + "report_1");
  // Compared byte for byte, so key order and the lack of spaces matter. "bytes" and "sha256"
  // describe the whole payload, here 524293 bytes, not a chunk.
  EXPECT_EQ(requests[3].body, "{\"artifact_id\":\"report_1\",\"bytes\":" + std::to_string(payload.size()) +
                                  ",\"chunks\":[\"report_1.part0000\",\"report_1.part0001\"],\"kind\":\"chunked_text\","
                                  "\"sha256\":\"" + crypto::sha256_hex(payload) + "\"}");
  for (const auto& request : requests) EXPECT_EQ(request.header("x-node-secret"), "s3cret");
}

TEST(UploadRustAuditArtifacts, RefusalsAndFailures) {
  TransferRig t;
  EXPECT_EQ(error_text([&] { run_async(upload_rust_audit_result_artifacts(t.context(), {})); }), "no error");
  // Chunk ids of a 120-byte id pass 128 bytes.
  const std::string long_id(120, 'a');
  // One byte over the whole-upload limit forces chunking, and ".part0000" adds 9 bytes: 120 + 9 =
  // 129.
  EXPECT_EQ(error_text([&] {
              run_async(upload_rust_audit_result_artifacts(t.context(), {{long_id, std::string(524289, 'x')}}));
            }),
            "invalid Rust audit artifact id '" + long_id + ".part0000'");
  EXPECT_EQ(error_text([&] { run_async(upload_rust_audit_result_artifacts(t.context(), {{"a/b", "x"}})); }),
            "invalid Rust audit artifact id 'a/b'");
  // Covers all three calls above: an empty map sends nothing, and both bad ids are refused before
  // any request.
  EXPECT_EQ(t.fake.request_count(), 0u);

  t.fake.respond("POST", kArtifacts + "log_1", {.status = 400, .body = "too late"});
  // Upload errors put the artifact id ahead of the request's own error text.
  EXPECT_EQ(error_text([&] { run_async(upload_rust_audit_result_artifacts(t.context(), {{"log_1", "x"}})); }),
            "upload Rust audit artifact log_1: request to " + t.fake.base_url() + kArtifacts +
                "log_1 failed with 400 Bad Request: too late");
}

}  // namespace
}  // namespace zarn::rust_audit
