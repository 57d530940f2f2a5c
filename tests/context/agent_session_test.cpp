/*
 * Pins the JSON form of AgentSession in both directions: the exact text written, its return to an
 * equal value, and which inputs are accepted or refused with which message. A compile-time check
 * also keeps the type from becoming loggable.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "src/context/agent_session.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::context {
namespace {

static_assert(!test_support::Loggable<AgentSession>, "the session holds the node secret and must not be loggable");

TEST(AgentSession, SessionFileIsFourLines) {
  const AgentSession session{.node_id = "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f", .node_secret = "s3cr3t\"x"};
  const std::string file = wire::to_json_pretty(session);
  EXPECT_EQ(file,
            "{\n"
            "  \"node_id\": \"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f\",\n"
            "  \"node_secret\": \"s3cr3t\\\"x\"\n"
            "}");
  // Three line breaks make four lines, because the text has no newline at its end.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
  EXPECT_EQ(wire::from_json<AgentSession>(file), session);
}

TEST(AgentSession, Reads) {
  constexpr auto read = &test_support::wire_outcome<AgentSession>;
  // Unknown fields are dropped and an array is read by position. A null secret counts as a wrong
  // type, not as missing, and a repeated field is refused even when both values agree.
  test_support::expect_wire_cases({
      {"any text as id", read, R"({"node_id":"node-7","node_secret":"s","extra":1})",
       R"({"node_id":"node-7","node_secret":"s"})"},
      {"array form", read, R"(["node-7","s"])", R"({"node_id":"node-7","node_secret":"s"})"},
      {"short array", read, R"(["node-7"])", "error: invalid length 1, expected struct AgentSession with 2 elements"},
      {"no secret", read, R"({"node_id":"node-7"})", "error: missing field `node_secret`"},
      {"null secret", read, R"({"node_id":"node-7","node_secret":null})", "error: invalid type: null"},
      {"duplicate", read, R"({"node_id":"a","node_id":"a","node_secret":"s"})", "error: duplicate field `node_id`"},
      {"not a record", read, R"("s")", "error: expected struct AgentSession"},
  });
}

}  // namespace
}  // namespace zarn::context
