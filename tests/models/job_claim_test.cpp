#include "core/models/job_claim.hpp"

#include <gtest/gtest.h>

#include "tests/support/wire_cases.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::wire_outcome;

TEST(NodeClaimJobRequest, WritesTimeoutAsNullWhenNone) {
  EXPECT_EQ(wire::to_json(NodeClaimJobRequest{}), R"({"max_jobs":1,"wait_timeout_secs":null})");
  EXPECT_EQ(wire::to_json(NodeClaimJobRequest{.max_jobs = 1, .wait_timeout_secs = 25}),
            R"({"max_jobs":1,"wait_timeout_secs":25})");
}

TEST(InferenceParameters, Reads) {
  constexpr auto read = &wire_outcome<InferenceParameters>;
  constexpr std::string_view kMinimal = R"({"temperature":0.7,"max_tokens":256})";
  expect_wire_cases({
      {"minimal", read, R"({"max_tokens":256,"temperature":0.7})", kMinimal},
      {"nulls are none", read, R"({"temperature":0.7,"max_tokens":256,"top_p":null,"seed":null,"stop_sequences":null})",
       kMinimal},
      {"full", read,
       R"({"temperature":0,"top_p":0.95,"max_tokens":1,"seed":18446744073709551615,"stop_sequences":["</s>",""]})",
       R"({"temperature":0.0,"top_p":0.95,"max_tokens":1,"seed":18446744073709551615,"stop_sequences":["</s>",""]})"},
      {"exponent float", read, R"({"temperature":7e-1,"max_tokens":256})", kMinimal},
      {"array of three", read, "[0.7,null,256]", kMinimal},
      {"array of two", read, "[0.7,null]",
       "error: invalid length 2, expected struct InferenceParameters with 5 elements"},
      {"array of six", read, "[0.7,null,256,null,null,null]", "error: invalid length 6"},
      {"missing max_tokens", read, R"({"temperature":0.7})", "error: missing field `max_tokens`"},
      {"null temperature", read, R"({"temperature":null,"max_tokens":1})", "error: invalid type: null"},
      {"max_tokens beyond u32", read, R"({"temperature":1,"max_tokens":4294967296})", "error: invalid value"},
      {"fractional max_tokens", read, R"({"temperature":1,"max_tokens":1.0})", "error: invalid type"},
      {"stop sequence not text", read, R"({"temperature":1,"max_tokens":1,"stop_sequences":[1]})",
       "error: invalid type"},
      {"not a record", read, "0.7", "error: expected struct InferenceParameters"},
  });
}

}  // namespace
}  // namespace zarn::models
