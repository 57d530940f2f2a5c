/*
 * Pins how usage receipts are written as JSON, the exact text that is signed for them, and how the
 * answer to a submission is read. One sample receipt runs through the tests, which change copies
 * of it. The signing text is checked twice: directly from the method, and through the wire-check
 * program, which gets the same receipt as JSON on standard input. That second path also shows that
 * the JSON carries all the signing text needs besides the node id.
 */
#include <gtest/gtest.h>

#include "core/models/usage_receipt.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::uuid_of;
using test_support::wire_outcome;

// Leaves the execution model, failure and signature unset. Ids and time are fixed because the
// tests compare whole texts.
NodeUsageReceipt completed_receipt() {
  return {.receipt_id = uuid_of("0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c"),
          .request_id = uuid_of("6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f"),
          .model = "qwen2.5-7b-instruct",
          .tokens_in = 812,
          .tokens_out = 96,
          .duration_ms = 4031,
          .success = true,
          .completed_at = time_of("2024-01-02T03:04:05Z")};
}

TEST(NodeUsageReceipt, WritesFullAndMinimal) {
  // The three unset members are left out, not written as null.
  EXPECT_EQ(
      wire::to_json(completed_receipt()),
      R"({"receipt_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","request_id":"6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f",)"
      R"("model":"qwen2.5-7b-instruct","tokens_in":812,"tokens_out":96,"duration_ms":4031,"success":true,)"
      R"("completed_at":"2024-01-02T03:04:05Z"})");
  auto full = completed_receipt();
  full.execution_model = "qwen2.5-7b-instruct-q4";
  full.success = false;
  full.failure = "model exited";
  // A quarter second is written with three digits, .250Z, whereas the whole second above has no
  // fraction at all.
  full.completed_at = time_of("2024-01-02T03:04:05.25Z");
  full.signature = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  EXPECT_EQ(wire::to_json(NodeUsageReceiptSubmitRequest{.receipts = {full}}),
            R"({"receipts":[{"receipt_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c",)"
            R"("request_id":"6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f","model":"qwen2.5-7b-instruct",)"
            R"("execution_model":"qwen2.5-7b-instruct-q4","tokens_in":812,"tokens_out":96,"duration_ms":4031,)"
            R"("success":false,"failure":"model exited","completed_at":"2024-01-02T03:04:05.250Z",)"
            R"("signature":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}]})");
  // An empty submission still writes its list, as [].
  EXPECT_EQ(wire::to_json(NodeUsageReceiptSubmitRequest{}), R"({"receipts":[]})");
}

TEST(NodeUsageReceipt, SigningPayloadIsTwelveExactLines) {
  // Braces and capitals in the parsed id must not reach the payload, which carries the lower-case
  // hyphenated form.
  const auto node_id = uuid_of("{A1B2C3D4-E5F6-4789-9ABC-DEF012345678}");
  // An unset execution model or failure leaves an empty line, the 6th and the 11th, so each later
  // value keeps its place. The last line has no line feed. The time has nine fraction digits even
  // for a whole second, unlike in the JSON.
  EXPECT_EQ(completed_receipt().signing_payload(node_id),
            "zarn-node-usage-receipt:v1\n"
            "a1b2c3d4-e5f6-4789-9abc-def012345678\n"
            "0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c\n"
            "6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f\n"
            "qwen2.5-7b-instruct\n"
            "\n"
            "812\n"
            "96\n"
            "4031\n"
            "true\n"
            "\n"
            "2024-01-02T03:04:05.000000000Z");

  // Values go in as they stand: no quoting, escaping or folding of line feeds. The signature
  // is not part of the text.
  auto failed = completed_receipt();
  // The line feeds in model and failure split their entries, so this text spans 14 physical lines
  // instead of 12.
  failed.model = "a \"quoted\"\nmodel";
  failed.execution_model = "exec\\model";
  // The largest 32-bit count, and below it the largest 64-bit duration, must print in full as
  // unsigned decimals; a signed conversion would give -1.
  failed.tokens_in = 4294967295U;
  failed.tokens_out = 0;
  failed.duration_ms = 18446744073709551615ULL;
  failed.success = false;
  failed.failure = "line one\nline two";
  // The fraction is padded on the right to nanoseconds: .120 becomes .120000000.
  failed.completed_at = time_of("2024-01-02T03:04:05.120Z");
  failed.signature = "ff";
  EXPECT_EQ(failed.signing_payload(node_id),
            "zarn-node-usage-receipt:v1\n"
            "a1b2c3d4-e5f6-4789-9abc-def012345678\n"
            "0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c\n"
            "6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f\n"
            "a \"quoted\"\nmodel\n"
            "exec\\model\n"
            "4294967295\n"
            "0\n"
            "18446744073709551615\n"
            "false\n"
            "line one\nline two\n"
            "2024-01-02T03:04:05.120000000Z");
}

TEST(NodeUsageReceipt, WireCheckPrintsTheSigningPayload) {
  // The node id is given without hyphens and in capitals, and must yield the same payload as the
  // hyphenated form.
  const auto result =
      test_support::run_program({ZARN_WIRE_CHECK_PATH, "--signing-payload", "A1B2C3D4E5F647899ABCDEF012345678"},
                                {.stdin_text = wire::to_json(completed_receipt())});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Exact equality also means the program adds no line feed after the payload, which would change
  // the bytes to be signed.
  EXPECT_EQ(result.out, completed_receipt().signing_payload(uuid_of("a1b2c3d4-e5f6-4789-9abc-def012345678")));

  const auto bad_id = test_support::run_program({ZARN_WIRE_CHECK_PATH, "--signing-payload", "node-1"},
                                                {.stdin_text = wire::to_json(completed_receipt())});
  EXPECT_EQ(bad_id.exit_code, 1);
  // The error text goes to standard output, where the payload would be, so a caller must look at
  // the exit code to tell them apart.
  EXPECT_EQ(bad_id.out, "error: node id is not a UUID: node-1\n");
}

TEST(NodeUsageReceiptSubmitResponse, ReadsDefaults) {
  constexpr auto read = &wire_outcome<NodeUsageReceiptSubmitResponse>;
  // Each member has a default, so [3] reads as accepted 3 with the rest filled in, and only an
  // array longer than three is refused. Absence is not null, though: a null count is an error. A
  // count of -1 is an invalid value, 1.5 an invalid type.
  expect_wire_cases({
      {"empty", read, "{}", R"({"accepted":0,"duplicates":0,"rejected":[]})"},
      {"full", read, R"({"accepted":2,"duplicates":1,"rejected":["bad signature"],"batch":"x"})",
       R"({"accepted":2,"duplicates":1,"rejected":["bad signature"]})"},
      {"short array", read, "[3]", R"({"accepted":3,"duplicates":0,"rejected":[]})"},
      {"long array", read, "[3,0,[],1]",
       "error: invalid length 4, expected struct NodeUsageReceiptSubmitResponse with 3 elements"},
      {"null count", read, R"({"accepted":null})", "error: invalid type: null"},
      {"negative count", read, R"({"accepted":-1})", "error: invalid value"},
      {"fractional count", read, R"({"duplicates":1.5})", "error: invalid type"},
      {"non-text rejection", read, R"({"rejected":[1]})", "error: invalid type"},
      {"not a record", read, "1", "error: expected struct NodeUsageReceiptSubmitResponse"},
  });
}

}  // namespace
}  // namespace zarn::models
