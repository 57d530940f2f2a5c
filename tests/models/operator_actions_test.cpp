/*
 * Checks that NodeOperatorAction survives the trip between C++ and JSON, and that malformed
 * records are refused with a precise message. Two shared texts, one with all ten keys and one with
 * only the six that are written for a bare action, serve as expected output for the writing test
 * and as both input and expected output for the reading test. The reading test is a table: each
 * row names an input and either the JSON it should become when written again or the error it
 * should give. Key order matters, since the texts are compared as strings.
 */
#include <gtest/gtest.h>

#include "core/models/operator_actions.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::uuid_of;
using test_support::wire_outcome;

// The two times differ only in the fraction: a whole second is written without one, while a single
// nanosecond needs all nine digits. The keys stand in the order the writer emits them.
constexpr std::string_view kFull =
    R"({"action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","kind":"retry_failed_model_action",)"
    R"("state":"running","title":"Retry staging","instructions":"running operator action 'Retry staging'",)"
    R"("diagnostic_code":"managed_model_stage_failed","target":"action:42","note":"first try failed",)"
    R"("requested_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05.000000001Z"})";

// Instructions, diagnostic code, target and note are missing because empty optionals are left out,
// not written as null. Kind and state are present because they hold defaults and are written even
// when the caller did not set them.
constexpr std::string_view kMinimal =
    R"({"action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","kind":"rerun_preflight","state":"queued",)"
    R"("title":"Check","requested_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"})";

TEST(NodeOperatorAction, WritesFullAndMinimal) {
  // The id is given in upper case without hyphens, and kFull expects it in lower case with
  // hyphens, so the comparison also covers UUID normalization.
  const NodeOperatorAction full{.action_id = uuid_of("5B7E1A3C94D24F0E8A612C3D4E5F6A7B"),
                                .kind = NodeOperatorActionKind::RetryFailedModelAction,
                                .state = NodeOperatorActionState::Running,
                                .title = "Retry staging",
                                .instructions = "running operator action 'Retry staging'",
                                .diagnostic_code = NodeDiagnosticCode::ManagedModelStageFailed,
                                .target = "action:42",
                                .note = "first try failed",
                                .requested_at = time_of("2024-01-02T03:04:05Z"),
                                .updated_at = time_of("2024-01-02T03:04:05.000000001Z")};
  EXPECT_EQ(wire::to_json(full), kFull);
  // Kind and state are left unset on purpose: kMinimal expects `rerun_preflight` and `queued`,
  // which pins the defaults of the struct itself as well as the omission of empty optionals.
  const NodeOperatorAction minimal{.action_id = full.action_id,
                                   .title = "Check",
                                   .requested_at = time_of("2024-01-02T03:04:05Z"),
                                   .updated_at = time_of("2024-01-02T03:04:05Z")};
  EXPECT_EQ(wire::to_json(minimal), kMinimal);

  // The keys are expected in alphabetical order here, unlike the field order of kFull, so this
  // list checks which keys exist and not how the writer arranges them.
  EXPECT_EQ(test_support::dynamic_keys(full),
            (std::vector<std::string>{"action_id", "diagnostic_code", "instructions", "kind", "note", "requested_at",
                                      "state", "target", "title", "updated_at"}));
  EXPECT_EQ(fmt::format("operator action {}", NodeOperatorActionState::Canceled), "operator action Canceled");
}

TEST(NodeOperatorAction, Reads) {
  // Turns an input into one string, either the record written back as JSON or text starting with
  // "error: ", so that accepted and rejected inputs can share one table.
  constexpr auto read = &wire_outcome<NodeOperatorAction>;
  constexpr std::string_view kRequired = R"("action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","title":"Check",)"
                                         R"("requested_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z")";
  // The extra members go in front of the required ones, so a non-empty argument must end with a
  // comma. An empty argument yields just the four required keys.
  const auto with = [&](std::string_view extra) {
    return std::string("{") + std::string(extra) + std::string(kRequired) + "}";
  };
  const std::string null_kind = with(R"("kind":null,)");
  const std::string null_state = with(R"("state":null,)");
  const std::string doubled_l = with(R"("state":"cancelled",)");
  const std::string unknown_kind = with(R"("kind":"reboot",)");
  const std::string unit_object = with(R"("kind":{"attempt_runtime_setup":null},"state":{"canceled":null},)");
  // The four nulls belong to optional fields and read as none, and the unknown key `x` is skipped
  // along with its array value. The result is therefore expected to equal kMinimal.
  const std::string nulls = with(R"("instructions":null,"diagnostic_code":null,"target":null,"note":null,"x":[1],)");
  // Repeats the title with the same value it has in kRequired; the key is refused as a duplicate
  // even though the two values agree.
  const std::string twice = with(R"("title":"Check",)");
  // Times are normalized on the way through: a fraction of .5 comes back as .500, and
  // 05:04:05+02:00 becomes 03:04:05Z. The array form needs all ten places because the two required
  // times come last, so the unused optionals before them are filled with null; four elements are
  // too few and eleven too many. Null is refused for kind and state although both may be absent,
  // since having a default does not make a field optional.
  expect_wire_cases({
      {"full", read, kFull, kFull},
      {"only required keys", read, with(""), kMinimal},
      {"nulls are none, unknown keys dropped", read, nulls, kMinimal},
      {"one-key object form", read, unit_object,
       R"({"action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","kind":"attempt_runtime_setup","state":"canceled",)"
       R"("title":"Check","requested_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"})"},
      {"one-digit fraction", read,
       R"({"action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","title":"Check",)"
       R"("requested_at":"2024-01-02T03:04:05.5Z","updated_at":"2024-01-02T05:04:05+02:00"})",
       R"({"action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","kind":"rerun_preflight","state":"queued",)"
       R"("title":"Check","requested_at":"2024-01-02T03:04:05.500Z","updated_at":"2024-01-02T03:04:05Z"})"},
      {"array of ten", read,
       R"(["5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","rerun_preflight","queued","Check",null,null,null,null,)"
       R"("2024-01-02T03:04:05Z","2024-01-02T03:04:05Z"])",
       kMinimal},
      {"array of four", read, R"(["5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","rerun_preflight","queued","Check"])",
       "error: invalid length 4, expected struct NodeOperatorAction with 10 elements"},
      {"array of eleven", read,
       R"(["5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","rerun_preflight","queued","Check",null,null,null,null,)"
       R"("2024-01-02T03:04:05Z","2024-01-02T03:04:05Z",null])",
       "error: invalid length 11"},
      {"null kind", read, null_kind, "error: invalid type: null, expected enum NodeOperatorActionKind"},
      {"null state", read, null_state, "error: invalid type: null, expected enum NodeOperatorActionState"},
      {"doubled l", read, doubled_l,
       "error: unknown variant `cancelled`, expected one of `queued`, `running`, `completed`, `failed`, `canceled`"},
      {"unknown kind", read, unknown_kind,
       "error: unknown variant `reboot`, expected one of `rerun_preflight`, `refresh_model_inventory`, "
       "`retry_failed_model_action`, `attempt_runtime_setup`"},
      {"duplicate title", read, twice, "error: duplicate field `title`"},
      {"missing updated_at", read,
       R"({"action_id":"5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","title":"t","requested_at":"2024-01-02T03:04:05Z"})",
       "error: missing field `updated_at`"},
      {"bad uuid", read,
       R"({"action_id":"5b7e1a3c","title":"t","requested_at":"2024-01-02T03:04:05Z",)"
       R"("updated_at":"2024-01-02T03:04:05Z"})",
       "error: invalid value"},
      {"not a record", read, "true", "error: expected struct NodeOperatorAction"},
  });
}

}  // namespace
}  // namespace zarn::models
