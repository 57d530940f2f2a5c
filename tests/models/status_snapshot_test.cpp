/*
 * Pins the JSON text of the agent status snapshot and of two control-plane records, and the rules
 * for reading that text back. One sample snapshot without optional values feeds the exact-text
 * tests, and a filled copy of it exercises the optional members. The reading rules run as tables:
 * each row names an input and either the text it becomes when written again or the error it gives.
 * Comparing rewritten text shows which members were defaulted, dropped or kept as null.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/models/status_snapshot.hpp"
#include "core/wire/to_value.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::uuid_of;
using test_support::wire_outcome;

// Leaves the node id, fleet id, active control plane, last-contact members, diagnostics and
// operator actions unset, so tests can see how an absent value is written. Each call builds a
// fresh value with the same fixed time, which lets two calls be compared with each other.
AgentStatusSnapshot sessionless_snapshot() {
  return {.installation_id = "inst-1",
          .node_name = "rig-a",
          .wallet_address = "0xabc",
          .software = {.agent_version = "0.4.1",
                       .build_version = "0.4.1",
                       .tool_protocol_version = "2",
                       .platform_os = "linux",
                       .platform_arch = "x86_64"},
          .control_planes = {"https://cp.example"},
          .configured_certificate_pins = {},
          .updated_at = time_of("2024-01-02T03:04:05Z")};
}

TEST(AgentStatusSnapshot, WritesPrettyWithNullsAndWithoutFinalLineFeed) {
  // Unset members follow two rules here: node_id and the last_* members are written as null, while
  // node_fleet_id and diagnostics are left out altogether. An empty list stays on one line as [],
  // and the text ends at the closing brace.
  const std::string text = wire::to_json_pretty(sessionless_snapshot());
  EXPECT_EQ(text,
            "{\n"
            "  \"installation_id\": \"inst-1\",\n"
            "  \"node_id\": null,\n"
            "  \"node_name\": \"rig-a\",\n"
            "  \"wallet_address\": \"0xabc\",\n"
            "  \"software\": {\n"
            "    \"agent_version\": \"0.4.1\",\n"
            "    \"build_version\": \"0.4.1\",\n"
            "    \"tool_protocol_version\": \"2\",\n"
            "    \"platform_os\": \"linux\",\n"
            "    \"platform_arch\": \"x86_64\"\n"
            "  },\n"
            "  \"control_planes\": [\n"
            "    \"https://cp.example\"\n"
            "  ],\n"
            "  \"active_control_plane\": null,\n"
            "  \"configured_certificate_pins\": [],\n"
            "  \"last_control_plane_success_at\": null,\n"
            "  \"last_control_plane_error_at\": null,\n"
            "  \"last_control_plane_error\": null,\n"
            "  \"last_control_plane_http_status\": null,\n"
            "  \"last_observed_control_plane_tls\": null,\n"
            "  \"pending_operator_actions\": [],\n"
            "  \"updated_at\": \"2024-01-02T03:04:05Z\"\n"
            "}");
  // Equality after reading shows that a null member and an omitted one both come back as unset.
  EXPECT_EQ(wire::from_json<AgentStatusSnapshot>(text), sessionless_snapshot());
}

TEST(AgentStatusSnapshot, FullSnapshotRoundTripsAndSortsInDynamicValue) {
  // Starts from the sparse snapshot, so the members not assigned below keep the values that the
  // pretty test already pins.
  AgentStatusSnapshot full = sessionless_snapshot();
  full.node_id = "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f";
  full.node_fleet_id = "fleet-7";
  full.active_control_plane = "https://cp.example";
  full.configured_certificate_pins = {"ab"};
  full.last_control_plane_success_at = time_of("2024-01-02T03:04:05Z");
  full.last_control_plane_error_at = time_of("2024-01-02T03:04:01Z");
  full.last_control_plane_error = "connection refused";
  full.last_control_plane_http_status = 200;
  full.last_observed_control_plane_tls = ControlPlaneTlsObservation{.base_url = "https://cp.example",
                                                                    .subject = "CN=cp.example",
                                                                    .sha256 = "ab",
                                                                    .not_after = time_of("2030-01-01T00:00:00Z"),
                                                                    .pin_matched = true};
  // The issue and event lists are not set, yet the text below must carry all three as [], not
  // leave them out.
  full.diagnostics =
      models::NodeDiagnosticSnapshot{.schema_version = 1, .generated_at = time_of("2024-01-02T03:04:05Z")};
  // Kind and state are left to their defaults, which the expected text shows as rerun_preflight
  // and queued.
  full.pending_operator_actions = {{.action_id = uuid_of("5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b"),
                                    .title = "Check",
                                    .requested_at = time_of("2024-01-02T03:04:05Z"),
                                    .updated_at = time_of("2024-01-02T03:04:05Z")}};
  // The compact text fixes the member order as well as the values: node_fleet_id sits between
  // wallet_address and software, and diagnostics between the TLS observation and the operator
  // actions.
  const std::string compact = wire::to_json(full);
  EXPECT_EQ(
      compact,
      R"({"installation_id":"inst-1","node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_name":"rig-a",)"
      R"("wallet_address":"0xabc","node_fleet_id":"fleet-7","software":{"agent_version":"0.4.1",)"
      R"("build_version":"0.4.1","tool_protocol_version":"2","platform_os":"linux","platform_arch":"x86_64"},)"
      R"("control_planes":["https://cp.example"],"active_control_plane":"https://cp.example",)"
      R"("configured_certificate_pins":["ab"],"last_control_plane_success_at":"2024-01-02T03:04:05Z",)"
      R"("last_control_plane_error_at":"2024-01-02T03:04:01Z","last_control_plane_error":"connection refused",)"
      R"("last_control_plane_http_status":200,"last_observed_control_plane_tls":{"base_url":"https://cp.example",)"
      R"("subject":"CN=cp.example","sha256":"ab","not_after":"2030-01-01T00:00:00Z","pin_matched":true},)"
      R"("diagnostics":{"schema_version":1,"generated_at":"2024-01-02T03:04:05Z","active_issues":[],)"
      R"("recent_resolved_issues":[],"recent_events":[]},"pending_operator_actions":[{"action_id":)"
      R"("5b7e1a3c-94d2-4f0e-8a61-2c3d4e5f6a7b","kind":"rerun_preflight","state":"queued","title":"Check",)"
      R"("requested_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"}],)"
      R"("updated_at":"2024-01-02T03:04:05Z"})");
  // Reads the pretty form, so the nested records and lists are also shown to survive indentation
  // and line feeds.
  EXPECT_EQ(wire::from_json<AgentStatusSnapshot>(wire::to_json_pretty(full)), full);

  // The dynamic value sorts its keys, unlike the text. In the text installation_id comes first and
  // updated_at last; sorted, those places go to active_control_plane and wallet_address, so the
  // two checks tell the orders apart.
  const auto keys = test_support::dynamic_keys(full);
  EXPECT_EQ(keys.front(), "active_control_plane");
  EXPECT_EQ(keys.back(), "wallet_address");
  // The null-or-omitted split holds in the dynamic value too: node_id is present and null,
  // diagnostics has no key.
  EXPECT_TRUE(wire::to_value(sessionless_snapshot())["node_id"].is_null());
  EXPECT_FALSE(wire::to_value(sessionless_snapshot()).contains("diagnostics"));
}

TEST(AgentStatusSnapshot, ReadsByItsRules) {
  constexpr auto read = &wire_outcome<AgentStatusSnapshot>;
  constexpr std::string_view kSoftware = R"("software":{})";
  // Builds the smallest object that reads, with extra members placed just before the closing
  // brace. Extras must therefore begin with a comma, and an empty string adds nothing. A case that
  // changes a member already written here needs its own full text, or that member would appear
  // twice.
  const auto snapshot = [&](std::string_view members) {
    return std::string(R"({"installation_id":"i","node_name":"n","wallet_address":"w",)") + std::string(kSoftware) +
           R"(,"control_planes":[],"configured_certificate_pins":[],"updated_at":"2024-01-02T03:04:05Z")" +
           std::string(members) + "}";
  };
  // What the smallest object becomes when written again: an empty software object gains "unknown"
  // in all five members, the absent operator actions become [], and the other absent members
  // become null, except node_fleet_id and diagnostics, which stay out.
  constexpr std::string_view kMinimal =
      R"({"installation_id":"i","node_id":null,"node_name":"n","wallet_address":"w","software":)"
      R"({"agent_version":"unknown","build_version":"unknown","tool_protocol_version":"unknown",)"
      R"("platform_os":"unknown","platform_arch":"unknown"},"control_planes":[],"active_control_plane":null,)"
      R"("configured_certificate_pins":[],"last_control_plane_success_at":null,"last_control_plane_error_at":null,)"
      R"("last_control_plane_error":null,"last_control_plane_http_status":null,)"
      R"("last_observed_control_plane_tls":null,"pending_operator_actions":[],"updated_at":"2024-01-02T03:04:05Z"})";
  // Zero is a value of its own and must not turn into null. The range is not that of real HTTP
  // codes: 0 passes, while 70000, above the 16-bit maximum of 65535, and -1 are refused.
  const std::string status_zero = snapshot(R"(,"last_control_plane_http_status":0)");
  const std::string status_high = snapshot(R"(,"last_control_plane_http_status":70000)");
  const std::string status_negative = snapshot(R"(,"last_control_plane_http_status":-1)");
  // For these three members an explicit null reads like absence, so the result equals the minimal
  // text: node_id is written as null and the other two vanish.
  const std::string nulls = snapshot(R"(,"node_fleet_id":null,"diagnostics":null,"node_id":null)");
  // A required list does not take null as empty; only [] means no pins.
  const std::string null_pins =
      R"({"installation_id":"i","node_name":"n","wallet_address":"w","software":{},)"
      R"("control_planes":[],"configured_certificate_pins":null,"updated_at":"2024-01-02T03:04:05Z"})";
  // Software may be an empty object but not null, so its defaults apply inside the record and not
  // to the record itself.
  const std::string null_software =
      R"({"installation_id":"i","node_name":"n","wallet_address":"w","software":null,)"
      R"("control_planes":[],"configured_certificate_pins":[],"updated_at":"2024-01-02T03:04:05Z"})";
  // The action also lacks its title, but the expected error is about the id that is no UUID. One
  // bad element fails the whole snapshot.
  const std::string bad_action = snapshot(R"(,"pending_operator_actions":[{"action_id":"x"}])");
  // The unknown severity lies three levels down, in an event of a list inside diagnostics, and
  // still refuses the snapshot.
  const std::string bad_issue = snapshot(
      R"(,"diagnostics":{"generated_at":"2024-01-02T03:04:05Z","recent_events":[{"occurred_at":"2024-01-02T03:04:05Z",)"
      R"("kind":"k","message":"m","severity":"fatal"}]})");
  // A second JSON value after a complete record is an error, even though the first one reads on
  // its own.
  const std::string trailing = snapshot("") + " {}";
  std::string status_zero_written(kMinimal);
  constexpr std::string_view kNullStatus = R"("last_control_plane_http_status":null)";
  // Derives the expected text from the minimal one by swapping null for 0. The searched member
  // must stay spelled as in the minimal text: if it is not found, replace throws
  // std::out_of_range.
  status_zero_written.replace(status_zero_written.find(kNullStatus), kNullStatus.size(),
                              R"("last_control_plane_http_status":0)");
  // A record may also come as an array with one element per member in written order, counting
  // those that objects may omit. The short array has 16 elements and lacks only updated_at, the
  // 17th. An empty array is thus a record of length 0, while a string is a wrong type.
  expect_wire_cases({
      {"minimal", read, snapshot(""), kMinimal},
      {"nulls", read, nulls, kMinimal},
      {"status 0", read, status_zero, status_zero_written},
      {"status 70000", read, status_high, "error: invalid value"},
      {"status -1", read, status_negative, "error: invalid value"},
      {"null pins", read, null_pins, "error: invalid type: null"},
      {"null software", read, null_software, "error: invalid type: null, expected struct NodeSoftwareInfo"},
      {"bad operator action", read, bad_action, "error: invalid value"},
      {"bad diagnostics", read, bad_issue, "error: unknown variant `fatal`"},
      {"missing updated_at", read,
       R"({"installation_id":"i","node_name":"n","wallet_address":"w","software":{},"control_planes":[],)"
       R"("configured_certificate_pins":[]})",
       "error: missing field `updated_at`"},
      {"trailing value", read, trailing, "error: trailing characters"},
      {"short array", read, R"(["i",null,"n","w",null,{},[],null,[],null,null,null,null,null,null,[]])",
       "error: invalid length 16, expected struct AgentStatusSnapshot with 17 elements"},
      {"not a record", read, "[]", "error: invalid length 0, expected struct AgentStatusSnapshot with 17 elements"},
      {"a string", read, R"("status")", "error: invalid type: string \"status\", expected struct AgentStatusSnapshot"},
  });
}

TEST(ControlPlaneRecords, ObservationAndReplicaList) {
  // An observation writes each unset member as null and leaves none out.
  EXPECT_EQ(wire::to_json(ControlPlaneTlsObservation{.base_url = "https://cp.example", .sha256 = "ab"}),
            R"({"base_url":"https://cp.example","subject":null,"sha256":"ab","not_after":null,"pin_matched":null})");
  constexpr auto observation = &wire_outcome<ControlPlaneTlsObservation>;
  // Reads a bare list, so the outermost JSON value must be an array; a single replica object is
  // refused.
  constexpr auto replicas = &wire_outcome<std::vector<ControlPlaneReplicaDiscoveryView>>;
  expect_wire_cases({
      {"observation minimal", observation, R"({"base_url":"u"})",
       R"({"base_url":"u","subject":null,"sha256":null,"not_after":null,"pin_matched":null})"},
      {"observation array", observation, R"(["u","CN=x","ab","2030-01-01T00:00:00Z",false])",
       R"({"base_url":"u","subject":"CN=x","sha256":"ab","not_after":"2030-01-01T00:00:00Z","pin_matched":false})"},
      {"observation short array", observation, R"(["u"])",
       "error: invalid length 1, expected struct ControlPlaneTlsObservation with 5 elements"},
      {"observation without url", observation, R"({"sha256":"ab"})", "error: missing field `base_url`"},
      {"no replicas", replicas, "[]", "[]"},
      {"replicas", replicas, R"([{"advertise_url":"https://a","region":"eu"},["https://b"]])",
       R"([{"advertise_url":"https://a"},{"advertise_url":"https://b"}])"},
      {"object answer", replicas, R"({"advertise_url":"https://a"})", "error: invalid type: map"},
      {"element without url", replicas, R"([{"advertise_url":"https://a"},{"url":"https://b"}])",
       "error: missing field `advertise_url`"},
      {"non-text url", replicas, R"([{"advertise_url":5}])", "error: invalid type"},
      {"long element array", replicas, R"([["https://a","x"]])",
       "error: invalid length 2, expected struct ControlPlaneReplicaDiscoveryView with 1 element"},
      {"element not a record", replicas, R"([5])", "error: expected struct ControlPlaneReplicaDiscoveryView"},
  });
}

}  // namespace
}  // namespace zarn::models
