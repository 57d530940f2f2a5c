/*
 * Checks the reading of NodeHeartbeatResponse and of the model actions and artifacts nested in it.
 * One full answer is compared with a hand-built struct. The remaining cases are tables run through
 * wire_outcome, which turns a read into text: the value written back as JSON, or a message
 * introduced by "error: ". Accepted and refused inputs can thus share a table, and the text
 * written back shows which defaults were filled in and which unset members were left out.
 */
#include <gtest/gtest.h>

#include "core/models/heartbeat_answer.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::uuid_of;
using test_support::wire_outcome;

// The three lists are written even when empty, while an unset hint and an unset queued-work flag
// are left out.
constexpr std::string_view kEmptyAnswer = R"({"cancel_request_ids":[],"model_actions":[],"operator_actions":[]})";

TEST(NodeHeartbeatResponse, ReadsAFullAnswer) {
  // Covers several freedoms of the input at once: members out of order, a cancellation id in upper
  // case, an artifact whose `kind` is not first, an unknown `mirror` member to be skipped, and
  // fractions of a second with six and nine digits. The size is 2^64 - 1, the largest value an
  // unsigned 64-bit integer can hold.
  const auto answer = wire::from_json<NodeHeartbeatResponse>(
      R"({
        "queued_work_available": true,
        "cancel_request_ids": ["6F1E2D3C-4B5A-4968-8776-5A4B3C2D1E0F"],
        "model_actions": [{
          "action_id": "0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c", "model": "qwen", "kind": "stage_for_demand",
          "request_id": "6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f", "expected_size_bytes": 18446744073709551615,
          "artifact": {"sha256": "ab", "repo": "org/qwen-gguf", "kind": "hugging_face_gguf", "revision": "main",
                       "filename": "q4.gguf", "mirror": "x"},
          "reason": "demand", "lease_expires_at": "2024-01-02T03:04:05.123456Z",
          "expires_at": "2024-01-02T03:04:05.000000789Z", "validate_after_stage": true
        }],
        "operator_actions": [{"action_id": "5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b", "title": "Check",
                              "requested_at": "2024-01-02T03:04:05Z", "updated_at": "2024-01-02T03:04:05Z"}],
        "cache_policy_hint": {"desired_model_ids": ["qwen"], "protected_model_ids": ["llama"],
                              "max_cache_bytes": 1000, "target_free_bytes": 10, "preserve_recently_used": 3,
                              "message": "keep it small"}
      })");
  // Designated initialisers must follow the declaration order of the members, so
  // queued_work_available stands last here although it comes first in the JSON. Members not named
  // keep their defaults, which the comparison covers as well.
  const NodeHeartbeatResponse expected{
      .cancel_request_ids = {uuid_of("6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f")},
      .model_actions = {{.action_id = uuid_of("0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c"),
                         .model = "qwen",
                         .kind = NodeModelActionKind::StageForDemand,
                         .request_id = uuid_of("6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f"),
                         .expected_size_bytes = 18446744073709551615ULL,
                         .artifact = ManagedModelArtifact{HuggingFaceGguf{
                             .repo = "org/qwen-gguf", .revision = "main", .filename = "q4.gguf", .sha256 = "ab"}},
                         .reason = "demand",
                         .lease_expires_at = time_of("2024-01-02T03:04:05.123456Z"),
                         .expires_at = time_of("2024-01-02T03:04:05.000000789Z"),
                         .validate_after_stage = true}},
      .operator_actions = {{.action_id = uuid_of("5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b"),
                            .title = "Check",
                            .requested_at = time_of("2024-01-02T03:04:05Z"),
                            .updated_at = time_of("2024-01-02T03:04:05Z")}},
      .cache_policy_hint = NodeModelCachePolicyHint{.desired_model_ids = {"qwen"},
                                                    .protected_model_ids = {"llama"},
                                                    .max_cache_bytes = 1000,
                                                    .target_free_bytes = 10,
                                                    .preserve_recently_used = 3,
                                                    .message = "keep it small"},
      .queued_work_available = true};
  EXPECT_EQ(answer, expected);
}

TEST(NodeHeartbeatResponse, AbsentNullAndWrongValues) {
  // A pointer to the instantiated function, so that each row of the table can carry its own
  // reader.
  constexpr auto read = &wire_outcome<NodeHeartbeatResponse>;
  // Null counts as absent for the optional hint and flag but is refused for the lists. False is a
  // value and is written back, and an empty hint object is still a hint, with its two lists. In
  // array form trailing members may be missing, so one element is enough, but six are too many for
  // the five members.
  expect_wire_cases({
      {"empty", read, "{}", kEmptyAnswer},
      {"nulls are none", read, R"({"cache_policy_hint":null,"queued_work_available":null})", kEmptyAnswer},
      {"false is not none", read, R"({"queued_work_available":false})",
       R"({"cancel_request_ids":[],"model_actions":[],"operator_actions":[],"queued_work_available":false})"},
      {"empty hint is a hint", read, R"({"cache_policy_hint":{}})",
       R"({"cancel_request_ids":[],"model_actions":[],"operator_actions":[],)"
       R"("cache_policy_hint":{"desired_model_ids":[],"protected_model_ids":[]}})"},
      {"short array", read, R"([["6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f"]])",
       R"({"cancel_request_ids":["6f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f"],"model_actions":[],"operator_actions":[]})"},
      {"long array", read, "[[],[],[],null,null,null]",
       "error: invalid length 6, expected struct NodeHeartbeatResponse with 5 elements"},
      {"null list", read, R"({"model_actions":null})", "error: invalid type: null, expected a sequence"},
      {"null cancellations", read, R"({"cancel_request_ids":null})", "error: invalid type: null"},
      {"bad cancellation", read, R"({"cancel_request_ids":["job-1"]})", "error: invalid value"},
      {"bad operator action", read, R"({"cancel_request_ids":[],"operator_actions":[{"title":"t"}]})",
       "error: missing field `action_id`"},
      {"null hint list", read, R"({"cache_policy_hint":{"protected_model_ids":null}})", "error: invalid type: null"},
      {"flag as count", read, R"({"cache_policy_hint":{"preserve_recently_used":true}})", "error: invalid type"},
      {"negative cache size", read, R"({"cache_policy_hint":{"max_cache_bytes":-1}})", "error: invalid value"},
      {"fractional cache size", read, R"({"cache_policy_hint":{"max_cache_bytes":1.5}})", "error: invalid type"},
      {"not a record", read, "true", "error: expected struct NodeHeartbeatResponse"},
      {"hint not a record", read, R"({"cache_policy_hint":"keep"})", "error: expected struct NodeModelCachePolicyHint"},
  });
}

TEST(NodeModelAction, ReadsDefaultsAndRejectsBadValues) {
  constexpr auto read = &wire_outcome<NodeModelAction>;
  // The default action: an omitted kind becomes `prefetch` and an omitted validate_after_stage
  // becomes false. Both are written back, unlike the unset optional members.
  constexpr std::string_view kPrefetch =
      R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","model":"qwen","kind":"prefetch",)"
      R"("validate_after_stage":false})";
  // Yields an object with the two required members already present. The extra text must be empty
  // or start with a comma, because it is placed directly before the closing brace.
  const auto action = [](std::string_view extra) {
    return std::string(R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","model":"qwen")") + std::string(extra) +
           "}";
  };
  // A kind may also be spelled as an object with one key and a null value; it must read the same
  // as the plain string and is written back as that string.
  const std::string one_key_kind = action(R"(,"kind":{"evict":null})");
  const std::string null_kind = action(R"(,"kind":null)");
  const std::string number_kind = action(R"(,"kind":2)");
  const std::string hyphens = action(R"(,"kind":"stage-for-demand")");
  // Evict, with a capital, is not the wire spelling; only the lower-case name is accepted.
  const std::string variant_name = action(R"(,"kind":"Evict")");
  // Having a default does not make a member nullable: validate_after_stage may be left out, but
  // null is refused. The four members in the next text are optional, so null there means unset.
  const std::string null_validate = action(R"(,"validate_after_stage":null)");
  const std::string nulls = action(R"(,"artifact":null,"request_id":null,"expires_at":null,"reason":null)");
  const std::string negative_size = action(R"(,"expected_size_bytes":-5)");
  // The array form needs the first two elements, the id and the model; the remaining eight have
  // defaults. With one element the read fails on length, and the message gives the full count of
  // ten. When both required members are missing from an object, the error names `action_id`.
  expect_wire_cases({
      {"defaults", read, action(""), kPrefetch},
      {"nulls are none", read, nulls, kPrefetch},
      {"one-key kind", read, one_key_kind,
       R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","model":"qwen","kind":"evict",)"
       R"("validate_after_stage":false})"},
      {"array of two", read, R"(["0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c","qwen"])", kPrefetch},
      {"array of one", read, R"(["0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c"])",
       "error: invalid length 1, expected struct NodeModelAction with 10 elements"},
      {"null kind", read, null_kind, "error: invalid type: null"},
      {"number kind", read, number_kind, "error: invalid type"},
      {"hyphenated kind", read, hyphens,
       "error: unknown variant `stage-for-demand`, expected one of `prefetch`, `stage_for_demand`, `evict`, `cancel`"},
      {"variant name as kind", read, variant_name, "error: unknown variant `Evict`"},
      {"null validate", read, null_validate, "error: invalid type: null, expected a boolean"},
      {"negative size", read, negative_size, "error: invalid value"},
      {"missing both ids", read, R"({"kind":"evict"})", "error: missing field `action_id`"},
      {"missing model", read, R"({"action_id":"0b9c7a52-1d3e-4f6a-8b2c-9d0e1f2a3b4c"})",
       "error: missing field `model`"},
  });
}

TEST(ManagedModelArtifact, ReadsEitherKindByItsTag) {
  // Reads through the artifact union rather than one of its alternatives, so the choice by tag is
  // part of each case.
  constexpr auto read = &wire_outcome<ManagedModelArtifact>;
  // Both the object and the array form must come back as this text: the tag first, and the unset
  // revision, filename and sha256 left out.
  constexpr std::string_view kMlx = R"({"kind":"hugging_face_mlx","repo":"org/m"})";
  // Unlike a model action, an artifact in array form needs all four places after the tag, with
  // null for unset ones. The tag is not counted, so ["hugging_face_gguf","org/g",null,null] is
  // refused with length 3. In object form the tag may come after other members, but it must match
  // in case and appear exactly once, even if a second one agrees with the first.
  expect_wire_cases({
      {"tag after repo", read, R"({"repo":"org/m","kind":"hugging_face_mlx"})", kMlx},
      {"nulls are none", read, R"({"kind":"hugging_face_mlx","repo":"org/m","sha256":null,"revision":null})", kMlx},
      {"full", read, R"({"kind":"hugging_face_gguf","repo":"org/g","revision":"r","filename":"f.gguf","sha256":"ab"})",
       R"({"kind":"hugging_face_gguf","repo":"org/g","revision":"r","filename":"f.gguf","sha256":"ab"})"},
      {"array form", read, R"(["hugging_face_mlx","org/m",null,null,null])", kMlx},
      {"short array", read, R"(["hugging_face_gguf","org/g",null,null])",
       "error: invalid length 3, expected struct variant ManagedModelArtifact::HuggingFaceGguf with 4 elements"},
      {"long array", read, R"(["hugging_face_mlx","org/m",null,null,null,null])",
       "error: invalid length 5, expected struct variant ManagedModelArtifact::HuggingFaceMlx with 4 elements"},
      {"tag in other case", read, R"({"kind":"Hugging_Face_Gguf","repo":"org/g"})",
       "error: unknown variant `Hugging_Face_Gguf`, expected `hugging_face_gguf` or `hugging_face_mlx`"},
      {"no tag", read, R"({"repo":"org/g"})", "error: missing field `kind`"},
      {"two tags", read, R"({"kind":"hugging_face_mlx","kind":"hugging_face_mlx","repo":"org/g"})",
       "error: duplicate field `kind`"},
      {"tag not text", read, R"({"kind":1,"repo":"org/g"})", "error: expected variant identifier"},
      {"no repo", read, R"({"kind":"hugging_face_gguf"})", "error: missing field `repo`"},
      {"repo twice", read, R"({"kind":"hugging_face_gguf","repo":"a","repo":"a"})", "error: duplicate field `repo`"},
      {"not a record", read, R"("hugging_face_gguf")", "error: expected internally tagged enum ManagedModelArtifact"},
  });
}

}  // namespace
}  // namespace zarn::models
