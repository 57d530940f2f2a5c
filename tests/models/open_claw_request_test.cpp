/*
 * Pins the JSON form of OpenClawExecutionRequest: which members may be left out, how enumerations
 * are spelled, and the exact error for each kind of bad input. The tests build text from one set
 * of required members, parse it through wire::from_json, and compare fields, whole requests or
 * error messages. Accepting tests go through read_request, and the rejecting table parses with the
 * same buffered_payload option, so both sides describe one reading mode. The last test covers the
 * opposite direction, writing and printing enumerations.
 */
#include <gtest/gtest.h>

#include "core/models/open_claw_request.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using json::ErrorKind;
using test_support::expect_read_failures;
using test_support::FailureCase;
using test_support::read_failure;

constexpr std::string_view kRuntimeId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Holds members only, with no braces and no trailing comma, so callers can wrap it as a complete
// object or append ",name:value" to it.
const std::string kRequired =
    R"("chat":{"messages":[]},"openclaw_session_id":"s1","runtime_id":")" + std::string(kRuntimeId) + "\"";

// Read as inside a job payload, where enumerations may take `{}` for null.
OpenClawExecutionRequest read_request(std::string_view extra_members) {
  // The extra members follow the required ones, so naming a required member again produces a
  // duplicate key rather than an override.
  std::string text = "{" + kRequired;
  if (!extra_members.empty()) text += "," + std::string(extra_members);
  return wire::from_json<OpenClawExecutionRequest>(text + "}", {.buffered_payload = true});
}

TEST(OpenClawRequest, MinimalRequestTakesItsDefaults) {
  const auto request = read_request("");
  EXPECT_EQ(request.openclaw_session_id, "s1");
  EXPECT_EQ(request.runtime_id.to_string(), kRuntimeId);
  EXPECT_EQ(request.user_id_hash, "");
  EXPECT_EQ(request.runtime_scope, OpenClawRuntimeScope::User);
  EXPECT_EQ(request.runtime_backend, OpenClawRuntimeBackend::PodmanRootless);
  EXPECT_EQ(request.network_profile, OpenClawNetworkProfile::PackageWeb);
  // The positional form lists chat, session id and runtime id, then stops; the four remaining
  // fields take the same defaults as absent keys. This read leaves out buffered_payload, so the
  // equality also shows that the option makes no difference to a minimal request.
  EXPECT_EQ(wire::from_json<OpenClawExecutionRequest>(
                R"([{"messages":[]},"s1",")" + std::string(kRuntimeId) + R"("])"),
            request);
}

TEST(OpenClawRequest, EnumerationsReadTheirWireStringsAndUnitObjects) {
  EXPECT_EQ(read_request(R"("network_profile":"open_egress")").network_profile, OpenClawNetworkProfile::OpenEgress);
  // A variant without data may also be written as an object whose single key is the variant name
  // and whose value is null.
  EXPECT_EQ(read_request(R"("network_profile":{"deny_by_default":null})").network_profile,
            OpenClawNetworkProfile::DenyByDefault);
  // An empty object in place of that null is accepted because read_request sets buffered_payload.
  // The rejection table shows that a number in the same place still fails.
  EXPECT_EQ(read_request(R"("network_profile":{"deny_by_default":{}})").network_profile,
            OpenClawNetworkProfile::DenyByDefault);
  // Spelling out a default must give a request equal to one that omits it, so a reader cannot tell
  // the two apart afterwards.
  EXPECT_EQ(read_request(R"("runtime_scope":"user","runtime_backend":"podman_rootless")"), read_request(""));
}

TEST(OpenClawRequest, RejectsBadRequests) {
  // When several required members are absent, the first in field order is reported: with only the
  // session id present, that is `chat`, not `runtime_id`. Variant names match exactly, so neither
  // other case nor a hyphen is accepted. A two-element array stops short of the third required
  // field, yet the message quotes the full count of 7.
  const FailureCase cases[] = {
      {R"({"chat":{"messages":[]},"openclaw_session_id":"s1"})", ErrorKind::MissingField, "missing field `runtime_id`"},
      {R"({"openclaw_session_id":"s1"})", ErrorKind::MissingField, "missing field `chat`"},
      {R"({"chat":{"messages":[]},"openclaw_session_id":"s1","runtime_id":"runtime-1"})", ErrorKind::InvalidValue,
       "invalid value: string \"runtime-1\", expected a UUID"},
      {"{" + kRequired + R"(,"network_profile":"OPEN_EGRESS"})", ErrorKind::UnknownVariant,
       "unknown variant `OPEN_EGRESS`, expected one of `deny_by_default`, `package_web`, `open_egress`"},
      {"{" + kRequired + R"(,"network_profile":"open-egress"})", ErrorKind::UnknownVariant,
       "unknown variant `open-egress`, expected one of `deny_by_default`, `package_web`, `open_egress`"},
      {"{" + kRequired + R"(,"network_profile":2})", ErrorKind::WrongType,
       "invalid type: integer `2`, expected enum OpenClawNetworkProfile"},
      {"{" + kRequired + R"(,"network_profile":{"deny_by_default":1}})", ErrorKind::WrongType,
       "invalid type: integer `1`, expected unit variant"},
      {"{" + kRequired + R"(,"network_profile":{}})", ErrorKind::WrongType,
       "invalid type: map, expected enum OpenClawNetworkProfile"},
      {"{" + kRequired + R"(,"runtime_scope":"team"})", ErrorKind::UnknownVariant,
       "unknown variant `team`, expected `user`"},
      {"{" + kRequired + R"(,"runtime_backend":"podman"})", ErrorKind::UnknownVariant,
       "unknown variant `podman`, expected `podman_rootless`"},
      {"{" + kRequired + R"(,"user_id_hash":null})", ErrorKind::WrongType, "invalid type: null, expected a string"},
      {"{" + kRequired + R"(,"runtime_scope":null})", ErrorKind::WrongType,
       "invalid type: null, expected enum OpenClawRuntimeScope"},
      {"{" + kRequired + R"(,"chat":{"messages":[]}})", ErrorKind::DuplicateField, "duplicate field `chat`"},
      {R"([{"messages":[]},"s1"])", ErrorKind::InvalidLength,
       "invalid length 2, expected struct OpenClawExecutionRequest with 7 elements"},
      {"[]", ErrorKind::InvalidLength, "invalid length 0, expected struct OpenClawExecutionRequest with 7 elements"},
      {"true", ErrorKind::WrongType, "invalid type: boolean `true`, expected struct OpenClawExecutionRequest"},
  };
  expect_read_failures<OpenClawExecutionRequest>(cases, {.buffered_payload = true});
}

TEST(OpenClawRequest, NetworkProfileIsWrittenAsItsWireStringAndPrintedAsItsVariant) {
  // Two separate spellings are pinned here: JSON uses the snake_case wire string, while fmt prints
  // the C++ enumerator name. Changing one must not alter the other.
  EXPECT_EQ(wire::to_json(OpenClawNetworkProfile::PackageWeb), R"("package_web")");
  EXPECT_EQ(wire::to_json(OpenClawRuntimeBackend::PodmanRootless), R"("podman_rootless")");
  EXPECT_EQ(fmt::format("{}/{}/{}", OpenClawNetworkProfile::DenyByDefault, OpenClawNetworkProfile::PackageWeb,
                        OpenClawNetworkProfile::OpenEgress),
            "DenyByDefault/PackageWeb/OpenEgress");
}

}  // namespace
}  // namespace zarn::models
