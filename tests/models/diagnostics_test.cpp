/*
 * Pins the JSON form of node diagnostics, from a single issue or event, through the snapshot that
 * gathers them, to the startup request and report that carry a snapshot. Typed values are built in
 * code and compared with exact text, and the same texts are then reused as input and expected
 * output for reading. The reading tables run through wire_outcome, which yields one text for
 * either result: the record written back, or a line beginning with error. The issue constants are
 * shared between tests, so a change to them also moves the snapshot expectations.
 */
#include <gtest/gtest.h>

#include "core/models/diagnostics.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::wire_outcome;

// Two precisions are covered: a whole second is written without a fraction, while the .5 in the
// second time comes out with three digits, as .500.
constexpr std::string_view kT1 = "2024-01-02T03:04:05Z";
constexpr std::string_view kT2 = "2024-01-02T03:05:00.5Z";

// Sets each field, and gives the ones with defaults some other value, so that a field lost on the
// way shows up as a difference. The evidence is listed with used_percent first on purpose for the
// comparison: the written text has mount first, since it goes out in key order, while
// suggested_actions keeps the order given here.
NodeDiagnosticIssue full_issue() {
  return {.code = NodeDiagnosticCode::DiskPressure,
          .severity = NodeDiagnosticSeverity::Warning,
          .state = NodeDiagnosticState::Resolved,
          .title = "Disk pressure is elevated",
          .operator_message = "Free some disk space.",
          .technical_detail = "92% used",
          .evidence = {{"used_percent", "92"}, {"mount", "/"}},
          .target = "disk:/",
          .first_seen_at = time_of(kT1),
          .last_seen_at = time_of(kT2),
          .occurrence_count = 3,
          .suggested_actions = {NodeOperatorActionKind::RefreshModelInventory,
                                NodeOperatorActionKind::AttemptRuntimeSetup}};
}

constexpr std::string_view kFullIssue =
    R"({"code":"disk_pressure","severity":"warning","state":"resolved","title":"Disk pressure is elevated",)"
    R"("operator_message":"Free some disk space.","technical_detail":"92% used",)"
    R"("evidence":{"mount":"/","used_percent":"92"},"target":"disk:/","first_seen_at":"2024-01-02T03:04:05Z",)"
    R"("last_seen_at":"2024-01-02T03:05:00.500Z","occurrence_count":3,)"
    R"("suggested_actions":["refresh_model_inventory","attempt_runtime_setup"]})";

// Shows what an issue looks like when just the title, message and times are set. The code falls
// back to other, the severity to error and the state to active. The absent technical_detail and
// target are left out, but the empty evidence and action list are still written. Writing and
// reading are both held to this text, so the defaults of the struct and of the reader must agree.
constexpr std::string_view kMinimalIssue =
    R"({"code":"other","severity":"error","state":"active","title":"t","operator_message":"m","evidence":{},)"
    R"("first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z","occurrence_count":0,)"
    R"("suggested_actions":[]})";

TEST(NodeDiagnosticIssue, WritesFullAndMinimal) {
  EXPECT_EQ(wire::to_json(full_issue()), kFullIssue);
  EXPECT_EQ(wire::to_json(NodeDiagnosticIssue{
                .title = "t", .operator_message = "m", .first_seen_at = time_of(kT1), .last_seen_at = time_of(kT1)}),
            kMinimalIssue);
}

// Absent and null differ by field. A missing code or evidence takes its default, yet null in
// either is refused, while technical_detail accepts null as no value. Unknown members are skipped
// however deeply they nest. A repeated evidence key keeps its last value, so k ends as 2.
TEST(NodeDiagnosticIssue, ReadsDefaultsAndRejectsBadInput) {
  // Taking the address of the template instance fixes the record type once, so the table rows can
  // share a plain function pointer.
  constexpr auto read = &wire_outcome<NodeDiagnosticIssue>;
  // In array form the places follow field order, and the tenth, last_seen_at, is the last one
  // required. Ten items therefore read with a count of 0 and no actions, while three stop short of
  // the title and fail. The state may also be an object with the variant name as key and null as
  // value. The count case uses 4294967296, one more than an unsigned 32-bit field can hold.
  expect_wire_cases({
      {"full round trip", read, kFullIssue, kFullIssue},
      {"defaults", read,
       R"({"title":"t","operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z",)"
       R"("last_seen_at":"2024-01-02T03:04:05Z","technical_detail":null,"extra":{"deep":[1,{"a":null}]}})",
       kMinimalIssue},
      {"repeated evidence key keeps the last", read,
       R"({"title":"t","operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z",)"
       R"("last_seen_at":"2024-01-02T03:04:05Z","evidence":{"k":"1","k":"2"}})",
       R"({"code":"other","severity":"error","state":"active","title":"t","operator_message":"m",)"
       R"("evidence":{"k":"2"},"first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z",)"
       R"("occurrence_count":0,"suggested_actions":[]})"},
      {"null code in array form", read,
       R"([null,"info",{"resolved":null},"t","m",null,{},null,"2024-01-02T03:04:05Z","2024-01-02T03:04:05Z"])",
       "error: invalid type: null, expected enum NodeDiagnosticCode"},
      {"array of ten", read,
       R"(["other","info",{"resolved":null},"t","m",null,{},null,"2024-01-02T03:04:05Z","2024-01-02T03:04:05Z"])",
       R"({"code":"other","severity":"info","state":"resolved","title":"t","operator_message":"m","evidence":{},)"
       R"("first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z","occurrence_count":0,)"
       R"("suggested_actions":[]})"},
      {"array of three", read, R"(["other","info","active"])",
       "error: invalid length 3, expected struct NodeDiagnosticIssue with 12 elements"},
      {"null code", read,
       R"({"code":null,"title":"t","operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z",)"
       R"("last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: invalid type: null"},
      {"null evidence", read,
       R"({"evidence":null,"title":"t","operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z",)"
       R"("last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: invalid type: null"},
      {"unknown code", read,
       R"({"code":"disk_full","title":"t","operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z",)"
       R"("last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: unknown variant `disk_full`, expected one of `missing_llama_cli`"},
      {"count beyond u32", read,
       R"({"occurrence_count":4294967296,"title":"t","operator_message":"m",)"
       R"("first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: invalid value"},
      {"negative count", read,
       R"({"occurrence_count":-1,"title":"t","operator_message":"m",)"
       R"("first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: invalid value"},
      {"missing title", read,
       R"({"operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: missing field `title`"},
      {"bad time", read,
       R"({"title":"t","operator_message":"m","first_seen_at":"yesterday","last_seen_at":"2024-01-02T03:04:05Z"})",
       "error: invalid value"},
      {"not a record", read, "7", "error: expected struct NodeDiagnosticIssue"},
  });
}

// An event needs its time, kind and message; the other four fields are optional and disappear when
// unset. The kind is held as text, while action_kind is an enum, so reboot is refused as an
// unknown variant.
TEST(NodeDiagnosticEvent, WritesAndReads) {
  const NodeDiagnosticEvent full{.occurred_at = time_of(kT1),
                                 .kind = "operator_action",
                                 .message = "operator action Running",
                                 .diagnostic_code = NodeDiagnosticCode::MissingLlamaCli,
                                 .action_kind = NodeOperatorActionKind::RerunPreflight,
                                 .severity = NodeDiagnosticSeverity::Critical,
                                 .target = "llama-cli"};
  // The text follows the field order of the record, which is also the order its array form uses.
  constexpr std::string_view kFull =
      R"({"occurred_at":"2024-01-02T03:04:05Z","kind":"operator_action","message":"operator action Running",)"
      R"("diagnostic_code":"missing_llama_cli","action_kind":"rerun_preflight","severity":"critical",)"
      R"("target":"llama-cli"})";
  EXPECT_EQ(wire::to_json(full), kFull);
  // Serves as both input and output: sending the optional fields as null, or sending an array of
  // just three items, must lead back to this same text.
  constexpr std::string_view kMinimal =
      R"({"occurred_at":"2024-01-02T03:04:05Z","kind":"diagnostic_raised","message":"m"})";
  constexpr auto read = &wire_outcome<NodeDiagnosticEvent>;
  // Array length is checked at both ends. Two items lack the required message, and eight exceed
  // the seven fields, so surplus items are refused even when they are null, unlike unknown members
  // of an object.
  expect_wire_cases({
      {"full", read, kFull, kFull},
      {"minimal", read, kMinimal, kMinimal},
      {"nulls are none", read,
       R"({"occurred_at":"2024-01-02T03:04:05Z","kind":"diagnostic_raised","message":"m","severity":null,)"
       R"("diagnostic_code":null,"action_kind":null,"target":null})",
       kMinimal},
      {"array of three", read, R"(["2024-01-02T03:04:05Z","diagnostic_raised","m"])", kMinimal},
      {"array of two", read, R"(["2024-01-02T03:04:05Z","diagnostic_raised"])",
       "error: invalid length 2, expected struct NodeDiagnosticEvent with 7 elements"},
      {"array of eight", read, R"(["2024-01-02T03:04:05Z","k","m",null,null,null,null,null])",
       "error: invalid length 8"},
      {"unknown action kind", read,
       R"({"occurred_at":"2024-01-02T03:04:05Z","kind":"k","message":"m","action_kind":"reboot"})",
       "error: unknown variant `reboot`"},
      {"missing message", read, R"({"occurred_at":"2024-01-02T03:04:05Z","kind":"k"})",
       "error: missing field `message`"},
  });
}

// Covers the snapshot in four ways: written empty, written full, turned into a dynamic value, and
// read from short or faulty input. Empty lists are always written, so a reader of the output finds
// the three list keys in each snapshot.
TEST(NodeDiagnosticSnapshot, WritesEveryListAndReadsDefaults) {
  constexpr std::string_view kEmpty = R"({"schema_version":1,"generated_at":"2024-01-02T03:04:05Z","active_issues":[],)"
                                      R"("recent_resolved_issues":[],"recent_events":[]})";
  EXPECT_EQ(wire::to_json(NodeDiagnosticSnapshot{.schema_version = 1, .generated_at = time_of(kT1)}), kEmpty);

  // The same issue sits in both lists, resolved state and all, which shows that the record does
  // not check an issue's state against the list that holds it.
  const NodeDiagnosticSnapshot full{
      .schema_version = 1,
      .generated_at = time_of(kT1),
      .active_issues = {full_issue()},
      .recent_resolved_issues = {full_issue()},
      .recent_events = {{.occurred_at = time_of(kT1), .kind = "diagnostic_resolved", .message = "m"}}};
  const std::string full_text = wire::to_json(full);
  // Joins the expected text from kFullIssue, so a nested issue must be written exactly as it is on
  // its own. The views are turned into strings first because a string and a string_view may not be
  // joinable with a plus sign.
  EXPECT_EQ(full_text, std::string(R"({"schema_version":1,"generated_at":"2024-01-02T03:04:05Z","active_issues":[)") +
                           std::string(kFullIssue) + R"(],"recent_resolved_issues":[)" + std::string(kFullIssue) +
                           R"(],"recent_events":[{"occurred_at":"2024-01-02T03:04:05Z",)" +
                           R"("kind":"diagnostic_resolved","message":"m"}]})");
  // Comparing the records and not their texts also proves that times, enums and evidence survive
  // reading as values.
  EXPECT_EQ(wire::from_json<NodeDiagnosticSnapshot>(full_text), full);

  // The doctor's dynamic value lists the keys sorted, and an issue's from `code` to `title`.
  EXPECT_EQ(test_support::dynamic_keys(full),
            (std::vector<std::string>{"active_issues", "generated_at", "recent_events", "recent_resolved_issues",
                                      "schema_version"}));
  // The back key is the telling one. In field order an issue starts with code as well but ends
  // with suggested_actions, so title in last place shows that the keys were sorted.
  const auto issue_keys = test_support::dynamic_keys(full_issue());
  EXPECT_EQ(issue_keys.front(), "code");
  EXPECT_EQ(issue_keys.back(), "title");

  constexpr auto read = &wire_outcome<NodeDiagnosticSnapshot>;
  // A missing schema_version reads as 0, not as the 1 used elsewhere in this test. Since
  // generated_at is required and stands second, an array of two items is enough and an array of
  // one is not. The lists may be absent but not null, and one unknown code in a nested issue fails
  // the whole snapshot.
  expect_wire_cases({
      {"only generated_at", read, R"({"generated_at":"2024-01-02T03:04:05Z"})",
       R"({"schema_version":0,"generated_at":"2024-01-02T03:04:05Z","active_issues":[],)"
       R"("recent_resolved_issues":[],"recent_events":[]})"},
      {"array of two", read, R"([1,"2024-01-02T03:04:05Z"])", kEmpty},
      {"array of one", read, "[1]", "error: invalid length 1, expected struct NodeDiagnosticSnapshot with 5 elements"},
      {"missing generated_at", read, R"({"schema_version":1})", "error: missing field `generated_at`"},
      {"null list", read, R"({"generated_at":"2024-01-02T03:04:05Z","recent_events":null})",
       "error: invalid type: null"},
      {"bad issue inside", read,
       R"({"generated_at":"2024-01-02T03:04:05Z","active_issues":[{"code":"nope","title":"t",)"
       R"("operator_message":"m","first_seen_at":"2024-01-02T03:04:05Z","last_seen_at":"2024-01-02T03:04:05Z"}]})",
       "error: unknown variant `nope`"},
  });
}

// The request is tested for writing and the report for reading. They share the installation, name,
// wallet and snapshot, but the request adds the enrollment key and signature, while the report has
// reported_at.
TEST(StartupDiagnostics, WritesRequestAndReadsReport) {
  const NodeStartupDiagnosticsRequest request{.installation_id = "inst-1",
                                              .node_name = "rig",
                                              .wallet_address = "0xabc",
                                              .enrollment_pubkey = "AAAA",
                                              .enrollment_signature = "BBBB",
                                              .diagnostics = {.schema_version = 1, .generated_at = time_of(kT1)}};
  // The snapshot is nested whole, with its empty lists written out, even when there is nothing to
  // report.
  EXPECT_EQ(wire::to_json(request),
            R"({"installation_id":"inst-1","node_name":"rig","wallet_address":"0xabc","enrollment_pubkey":"AAAA",)"
            R"("enrollment_signature":"BBBB","diagnostics":{"schema_version":1,"generated_at":"2024-01-02T03:04:05Z",)"
            R"("active_issues":[],"recent_resolved_issues":[],"recent_events":[]}})");

  constexpr auto read = &wire_outcome<StartupNodeDiagnosticReport>;
  constexpr std::string_view kReport =
      R"({"installation_id":"inst-1","node_name":"rig","wallet_address":"0xabc",)"
      R"("reported_at":"2024-01-02T03:04:05Z","diagnostics":{"schema_version":1,)"
      R"("generated_at":"2024-01-02T03:04:05Z","active_issues":[],"recent_resolved_issues":[],"recent_events":[]}})";
  // The two input forms can be mixed: the array of five carries its snapshot as an object. That
  // object leaves out the three lists, which default to empty, so the result equals the full
  // report. Diagnostics is the last field and required, so four items are too few.
  expect_wire_cases({
      {"full", read, kReport, kReport},
      {"array of five", read,
       R"(["inst-1","rig","0xabc","2024-01-02T03:04:05Z",{"schema_version":1,"generated_at":"2024-01-02T03:04:05Z"}])",
       kReport},
      {"array of four", read, R"(["inst-1","rig","0xabc","2024-01-02T03:04:05Z"])",
       "error: invalid length 4, expected struct StartupNodeDiagnosticReport with 5 elements"},
      {"missing diagnostics", read,
       R"({"installation_id":"i","node_name":"n","wallet_address":"w","reported_at":"2024-01-02T03:04:05Z"})",
       "error: missing field `diagnostics`"},
      {"not a record", read, R"("ok")", "error: expected struct StartupNodeDiagnosticReport"},
  });
}

// An enum value has two spellings that must not be swapped: formatting it gives the name used in
// code, such as CpuSustainedSaturation, while wire_name gives the lower-case form with underscores
// that appears in the JSON.
TEST(DiagnosticCodes, PrintVariantNames) {
  EXPECT_EQ(fmt::format("{}:{}", NodeDiagnosticCode::CpuSustainedSaturation, "cpu"), "CpuSustainedSaturation:cpu");
  EXPECT_EQ(wire_name(NodeDiagnosticCode::ControlPlaneTlsPinMismatch), "control_plane_tls_pin_mismatch");
}

}  // namespace
}  // namespace zarn::models
