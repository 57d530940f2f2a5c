/*
 * Pins the JSON exchanged when a node registers and when it recovers its secret. Requests are
 * built in C++ and compared with the exact text written, while answers are read from text, written
 * again and compared, or expected to fail with a given error. Compile-time checks beside the tests
 * keep the types that carry secrets from gaining a formatter. The reading tables share one
 * convention: each row has a label, a reader for its type, the input, and the resulting JSON or
 * error text.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/models/registration.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::uuid_of;
using test_support::wire_outcome;

// The node secret and the enrollment token must never reach a log line by way of a formatter.
static_assert(!test_support::Loggable<NodeRegistrationRequest>);
// Adding a formatter for this type stops the build here, before a test could run.
static_assert(!test_support::Loggable<NodeRegistrationResponse>);
static_assert(!test_support::Loggable<NodeSecretRotationResponse>);
static_assert(test_support::Loggable<NodeTrustTier>);  // the check does see a formatter

// What a response holding just an id and a secret becomes: the other five fields take these
// defaults and are all written out. It is the expected result for both the object form and the
// two-element array form.
constexpr std::string_view kDefaults =
    R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s3cr3t","trust_tier":"custom",)"
    R"("probation_state":"pending_bond","granted_max_concurrency":0,"bond_status":"pending","payout_holdback_secs":0})";

// An unset optional leaves no key behind, which gives 14 keys at first; setting six optionals
// brings the count to 20. Plain booleans and empty lists are written in both cases.
TEST(NodeRegistrationRequest, WritesFourteenKeysOrAll) {
  // The score is NaN, which JSON cannot express as a number, so the expected text has null in its
  // place. Only the agent version is given for the software, and the fields left out are expected
  // as "unknown".
  NodeRegistrationRequest request{.installation_id = "inst-1",
                                  .node_name = "rig-a",
                                  .wallet_address = "0xabc",
                                  .enrollment_pubkey = "MCowBQYDK2VwAyEA",
                                  .enrollment_signature = "c2ln",
                                  .capabilities = {.ram_gb = 8, .cpu_cores = 4, .max_concurrent_jobs = 1},
                                  .performance_score = std::numeric_limits<float>::quiet_NaN(),
                                  .software = {.agent_version = "0.4.1"},
                                  .execution_profile = {.runtime_backend = "llama_cpp", .context_window = 4096}};
  // Everything from `capabilities` onward is the same in both comparisons apart from the score, so
  // it is kept once and joined to two different beginnings.
  constexpr std::string_view kTail =
      R"("capabilities":{"ram_gb":8,"cpu_cores":4,"supported_models":[],"max_concurrent_jobs":1,)"
      R"("model_execution_capabilities":[]},"performance_score":null,"software":{"agent_version":"0.4.1",)"
      R"("build_version":"unknown","tool_protocol_version":"unknown","platform_os":"unknown",)"
      R"("platform_arch":"unknown"},"execution_profile":{"runtime_backend":"llama_cpp","context_window":4096},)"
      R"("model_cache_states":[],"model_inventory":[],"openclaw_runtime_inventory":[]})";
  EXPECT_EQ(wire::to_json(request),
            R"({"installation_id":"inst-1","node_name":"rig-a","wallet_address":"0xabc","managed_models":false,)"
            R"("ephemeral_registration":false,"enrollment_pubkey":"MCowBQYDK2VwAyEA","enrollment_signature":"c2ln",)" +
                std::string(kTail));

  request.node_fleet_id = "fleet-7";
  request.managed_models = true;
  request.enrollment_token = "tok";
  request.build_fingerprint = "fp";
  request.build_channel = "stable";
  request.stake_proof = "proof";
  // Zero is still a set value: the key must appear as 0, because presence and not the number
  // decides whether an optional is written.
  request.requested_max_concurrency = 0;
  // 1.5 is exactly representable in binary, so the float prints as plain "1.5" with no rounding
  // digits.
  request.performance_score = 1.5F;
  std::string tail(kTail);
  // Swaps the four characters of `null` for the new score. This relies on the score being the
  // first null in kTail; another null placed before it would be replaced instead.
  tail.replace(tail.find("null"), 4, "1.5");
  EXPECT_EQ(wire::to_json(request),
            R"({"installation_id":"inst-1","node_name":"rig-a","wallet_address":"0xabc","node_fleet_id":"fleet-7",)"
            R"("managed_models":true,"ephemeral_registration":false,"enrollment_token":"tok",)"
            R"("enrollment_pubkey":"MCowBQYDK2VwAyEA","enrollment_signature":"c2ln","build_fingerprint":"fp",)"
            R"("build_channel":"stable","stake_proof":"proof","requested_max_concurrency":0,)" +
                tail);
}

TEST(NodeRegistrationResponse, ReadsDefaultsAndRejectsBadValues) {
  constexpr auto read = &wire_outcome<NodeRegistrationResponse>;
  // Uses the largest values of the two number fields, 65535 for 16 bits and 18446744073709551615
  // for 64 bits. Reading the latter through a double would lose its low digits, and the text would
  // no longer match.
  constexpr std::string_view kFull =
      R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s3cr3t","trust_tier":"official",)"
      R"("probation_state":"quarantined","granted_max_concurrency":65535,"bond_status":"self_registered",)"
      R"("payout_holdback_secs":18446744073709551615})";
  // The first row shows an unhyphenated upper-case id being normalized and the unknown `region`
  // dropped. An array may stop after the two required fields, but one element is too few and eight
  // exceed the seven fields. A concurrency of 70000 must be refused; cut to 16 bits it would
  // silently become 70000 - 65536 = 4464. Null is an error for the tier and the holdback even
  // though leaving either out is fine. With both required keys missing, `node_id` is the one
  // reported.
  expect_wire_cases({
      {"only id and secret", read,
       R"({"node_id":"2C9F1D2E7A4B4C3D9E8F0A1B2C3D4E5F","node_secret":"s3cr3t","region":"eu"})", kDefaults},
      {"full", read, kFull, kFull},
      {"one-key tier object", read,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s3cr3t","trust_tier":{"official":null}})",
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s3cr3t","trust_tier":"official",)"
       R"("probation_state":"pending_bond","granted_max_concurrency":0,"bond_status":"pending",)"
       R"("payout_holdback_secs":0})"},
      {"array of two", read, R"(["2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","s3cr3t"])", kDefaults},
      {"array of one", read, R"(["2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f"])",
       "error: invalid length 1, expected struct NodeRegistrationResponse with 7 elements"},
      {"array of eight", read, R"(["2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","s","custom","canary",1,"bonded",0,null])",
       "error: invalid length 8"},
      {"unknown tier", read,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s","trust_tier":"gold"})",
       "error: unknown variant `gold`, expected one of `official`, `community`, `custom`"},
      {"null tier", read, R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s","trust_tier":null})",
       "error: invalid type: null"},
      {"unknown bond", read,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s","bond_status":"Bonded"})",
       "error: unknown variant `Bonded`"},
      {"concurrency 70000", read,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s","granted_max_concurrency":70000})",
       "error: invalid value"},
      {"concurrency -1", read,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s","granted_max_concurrency":-1})",
       "error: invalid value"},
      {"null holdback", read,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"s","payout_holdback_secs":null})",
       "error: invalid type: null"},
      {"id not a UUID", read, R"({"node_id":"node-1","node_secret":"s"})", "error: invalid value"},
      {"no id, no secret", read, "{}", "error: missing field `node_id`"},
      {"no secret", read, R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f"})",
       "error: missing field `node_secret`"},
      {"not a record", read, R"("ok")", "error: expected struct NodeRegistrationResponse"},
  });
}

TEST(Recovery, WritesRequestsAndReadsAnswers) {
  // The two recovery requests are checked only in the writing direction, and their answers below
  // only by reading and writing back.
  EXPECT_EQ(wire::to_json(NodeRecoveryChallengeRequest{.enrollment_pubkey = "MCowBQYDK2VwAyEA"}),
            R"({"enrollment_pubkey":"MCowBQYDK2VwAyEA"})");
  EXPECT_EQ(wire::to_json(NodeRecoverRequest{.challenge_id = uuid_of("9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4"),
                                             .enrollment_pubkey = "MCowBQYDK2VwAyEA",
                                             .signature = "c2ln"}),
            R"({"challenge_id":"9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4","enrollment_pubkey":"MCowBQYDK2VwAyEA",)"
            R"("signature":"c2ln"})");

  constexpr auto challenge = &wire_outcome<NodeRecoveryChallengeResponse>;
  constexpr auto rotation = &wire_outcome<NodeSecretRotationResponse>;
  // Serves as its own expected output and as the target for the row with a +02:00 offset, where
  // 05:04:05 local time is the same instant as 03:04:05Z.
  constexpr std::string_view kChallenge =
      R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","challenge_id":"9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4",)"
      R"("challenge":"sign me","expires_at":"2024-01-02T03:04:05Z"})";
  // All four challenge fields are required, so an array of three fails, and an object lacking both
  // ids reports `node_id` first. The rotation answer has a single field: an unknown `rotated_at`
  // is dropped, a one-element array is a valid form, and the length error says "1 element" in the
  // singular.
  expect_wire_cases({
      {"challenge", challenge, kChallenge, kChallenge},
      {"challenge with offset", challenge,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","challenge_id":"9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4",)"
       R"("challenge":"sign me","expires_at":"2024-01-02T05:04:05+02:00"})",
       kChallenge},
      {"challenge without ids", challenge, R"({"challenge":"c","expires_at":"2024-01-02T03:04:05Z"})",
       "error: missing field `node_id`"},
      {"challenge without expiry", challenge,
       R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","challenge_id":"9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4",)"
       R"("challenge":"c"})",
       "error: missing field `expires_at`"},
      {"challenge array of three", challenge,
       R"(["2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4","c"])",
       "error: invalid length 3, expected struct NodeRecoveryChallengeResponse with 4 elements"},
      {"challenge not a record", challenge, "null", "error: expected struct NodeRecoveryChallengeResponse"},
      {"rotation", rotation, R"({"node_secret":"n3w","rotated_at":"now"})", R"({"node_secret":"n3w"})"},
      {"rotation array", rotation, R"(["n3w"])", R"({"node_secret":"n3w"})"},
      {"rotation long array", rotation, R"(["n3w","x"])",
       "error: invalid length 2, expected struct NodeSecretRotationResponse with 1 element"},
      {"rotation non-text", rotation, R"({"node_secret":5})", "error: invalid type"},
      {"rotation empty", rotation, "{}", "error: missing field `node_secret`"},
      {"rotation not a record", rotation, "5", "error: expected struct NodeSecretRotationResponse"},
  });
}

}  // namespace
}  // namespace zarn::models
