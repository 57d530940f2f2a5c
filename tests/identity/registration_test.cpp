/*
 * Drives register_node against the fake control plane and pins both directions of the exchange. A
 * test first adjusts the cli, the environment or the agent env file and scripts the fake's answer,
 * then calls register_now. On the way out, the recorded request shows which members are sent, in
 * what order, and which text the enrollment key signs. On the way back, the answer becomes an
 * AgentSession, or an exception whose whole message is compared.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/models/node_capabilities.hpp"
#include "core/wire/to_value.hpp"
#include "src/control_plane/agent_error.hpp"
#include "src/identity/registration.hpp"
#include "src/status/software_info.hpp"
#include "tests/support/ed25519_verify.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/node_rig.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::identity {

using context::AgentSession;

namespace {

using test_support::run_async;

// The node id is in capitals on purpose: the session is expected to hold it in lower case. The
// members after node_secret do not appear in the resulting session.
const std::string kAnswer =
    R"({"node_id":"2C9F1D2E-7A4B-4C3D-9E8F-0A1B2C3D4E5F","node_secret":"node-secret-1","trust_tier":"community",)"
    R"("probation_state":"canary","granted_max_concurrency":2,"bond_status":"pending","payout_holdback_secs":60})";

struct RegistrationTest : ::testing::Test {
  test_support::NodeRig node;

  // Reads node.cli and node.runtime at the moment of the call, so a test has to finish its changes
  // to them first. An exception from the registration passes through to the caller.
  AgentSession register_now() {
    return run_async(register_node(node.cli, node.runtime, node.transport.client, node.transport.pool,
                                   node.installation_id, node.identity));
  }
  // The one registration request the fake received.
  test_support::RecordedRequest sent() {
    // A failed EXPECT_EQ does not end the function, so with no request recorded it is at(0) that
    // throws and stops the test.
    const auto requests = node.fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.at(0);
  }
};

// Uses the project's own parser because nlohmann::json sorts object members by name by default and
// would lose the order in which they were sent.
std::vector<std::string> keys_in_order(const std::string& body) {
  std::vector<std::string> keys;
  const json::Value tree = json::parse(body);
  for (const auto& member : tree.members()) keys.push_back(member.key);
  return keys;
}

TEST_F(RegistrationTest, SendsTheNodeDescriptionSignedByTheEnrollmentKey) {
  // The blanks around the name are kept both in the body and in the signed text, whereas the token
  // below is trimmed.
  node.cli.node_name = " local node ";
  test_support::ScopedEnv token("ZARN_NODE_ENROLLMENT_TOKEN", " enroll-token-1 ");
  node.fake.respond("POST", "/v1/nodes/register", {.body = kAnswer});

  EXPECT_EQ(register_now(), (AgentSession{.node_id = "2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f", .node_secret = "node-secret-1"}));

  const auto request = sent();
  EXPECT_EQ(request.header("content-type"), "application/json");
  // These headers belong to a node that already has a session; registration is what obtains one,
  // so none may be sent.
  for (const char* header : {"x-node-secret", "x-node-timestamp", "x-node-signature"}) {
    EXPECT_FALSE(request.header(header)) << header;
  }
  // The exact list also shows what is left out when nothing is configured: node_fleet_id,
  // build_fingerprint and stake_proof have no member here, not even a null one.
  EXPECT_EQ(keys_in_order(request.body),
            (std::vector<std::string>{"installation_id", "node_name", "wallet_address", "managed_models",
                                      "ephemeral_registration", "enrollment_token", "enrollment_pubkey",
                                      "enrollment_signature", "build_channel", "requested_max_concurrency",
                                      "capabilities", "performance_score", "software", "execution_profile",
                                      "model_cache_states", "model_inventory", "openclaw_runtime_inventory"}));
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["installation_id"], "inst-1");
  EXPECT_EQ(body["node_name"], " local node ") << "sent as configured";
  EXPECT_EQ(body["wallet_address"], "local:inst-1");
  EXPECT_EQ(body["managed_models"], true) << "no model sources configured";
  EXPECT_EQ(body["ephemeral_registration"], false);
  EXPECT_EQ(body["enrollment_token"], "enroll-token-1");
  EXPECT_EQ(body["enrollment_pubkey"], node.identity.public_key());
  // The signed text joins a fixed prefix, the installation id, the node name and the wallet
  // address with colons. It has to use the values exactly as sent: signing "local node" without
  // its blanks would not verify here.
  EXPECT_TRUE(test_support::ed25519_verifies(body["enrollment_pubkey"].get<std::string>(),
                                             "zarn-register:v1:inst-1: local node :local:inst-1",
                                             body["enrollment_signature"].get<std::string>()));
  EXPECT_EQ(body["build_channel"], "custom");
  EXPECT_EQ(body["requested_max_concurrency"], 1);
  EXPECT_EQ(body["capabilities"],
            wire::to_value(node.cli.capabilities({}, std::nullopt,
                                                 config::disk_free_bytes_at(node.cli.rust_audit_work_directory()))));
  EXPECT_EQ(body["performance_score"], node.cli.performance_score);
  EXPECT_EQ(body["software"], wire::to_value(status::agent_software_info()));
  EXPECT_EQ(body["execution_profile"], wire::to_value(run_async(node.runtime.execution_profile())));
  // Empty lists are sent as [] and not dropped, unlike unset texts.
  for (const char* list : {"model_cache_states", "model_inventory", "openclaw_runtime_inventory"}) {
    EXPECT_EQ(body[list], nlohmann::json::array()) << list;
  }
}

TEST_F(RegistrationTest, ConfiguredIdentityTextsAreTrimmedAndBlankOnesLeftOut) {
  node.cli.wallet_address = " 0xabc ";
  node.cli.node_fleet_id = " fleet-a ";
  // Nothing remains after trimming, so the member has to be missing from the body, not sent as an
  // empty string.
  node.cli.build_fingerprint = " \t";
  node.cli.build_channel = " beta ";
  node.cli.stake_proof = " proof-1 ";
  node.cli.model_sources = "hf:org/model:Q4_K_M";
  node.cli.max_concurrent_jobs = 3;
  // The rig built its runtime before these changes to the cli, so a new one is made from the
  // changed settings.
  node.runtime = runtime::LlamaCliRuntime(node.cli, test_support::test_runtime().executor(), {});
  // Both token variables are unset by the rig, so the lookup reaches this file. The empty first
  // entry counts as not set and the second name supplies the token.
  test_support::write_file(node.transport.dir / "agent.env",
                           "ZARN_NODE_ENROLLMENT_TOKEN=\nZARN_ENROLLMENT_TOKEN=file-token\n");
  node.fake.respond("POST", "/v1/nodes/register", {.body = kAnswer});
  register_now();

  const auto body = nlohmann::json::parse(sent().body);
  EXPECT_EQ(body["wallet_address"], "0xabc");
  EXPECT_EQ(body["node_fleet_id"], "fleet-a");
  EXPECT_FALSE(body.contains("build_fingerprint"));
  EXPECT_EQ(body["build_channel"], "beta");
  EXPECT_EQ(body["stake_proof"], "proof-1");
  EXPECT_EQ(body["managed_models"], false);
  EXPECT_EQ(body["enrollment_token"], "file-token");
  EXPECT_EQ(body["requested_max_concurrency"], 3);
  // The trimmed address is what gets signed, "0xabc" without its blanks, together with the default
  // node name.
  EXPECT_TRUE(test_support::ed25519_verifies(node.identity.public_key(), "zarn-register:v1:inst-1:local-mac-node:0xabc",
                                             body["enrollment_signature"].get<std::string>()));
}

TEST_F(RegistrationTest, FailuresReachTheCaller) {
  const std::string url = node.fake.base_url() + "/v1/nodes/register";
  // Each row pairs an answer with the complete error text. A refusal by status quotes the body,
  // while an answer that cannot be used names the URL and the reason. In "id not a UUID", column
  // 12 is the opening quote of the value, after 11 characters of {"node_id":. The C1 case matters
  // because U+0085 takes two bytes in UTF-8, both above 0x7f, so a check for bytes below 0x20
  // would miss it. The last secret is one byte over the limit of 1024.
  const struct {
    const char* name;
    test_support::ScriptedResponse answer;
    std::string error;
  } cases[] = {
      {"refused", {.status = 403, .body = R"({"error":"enrollment token rejected"})"},
       "request to " + url + R"( failed with 403 Forbidden: {"error":"enrollment token rejected"})"},
      {"no secret", {.body = R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f"})"},
       "failed to decode JSON response from " + url + ": missing field `node_secret` at line 1 column 1"},
      {"id not a UUID", {.body = R"({"node_id":"node-7","node_secret":"s"})"},
       "failed to decode JSON response from " + url + ": invalid value: string \"node-7\", expected a UUID at line 1 column 12"},
      {"escape in the secret", {.body = R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"a\u001b[2Jb"})"},
       "failed to decode JSON response from " + url + ": node_secret holds a control character"},
      {"C1 control in the secret", {.body = R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":"a\u0085"})"},
       "failed to decode JSON response from " + url + ": node_secret holds a control character"},
      {"secret over 1 KiB",
       {.body = R"({"node_id":"2c9f1d2e-7a4b-4c3d-9e8f-0a1b2c3d4e5f","node_secret":")" + std::string(1025, 's') + "\"}"},
       "failed to decode JSON response from " + url + ": node_secret is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    // Setting the same route again has to replace the previous answer, since each pass expects its
    // own error.
    node.fake.respond("POST", "/v1/nodes/register", c.answer);
    EXPECT_EQ(test_support::error_text([&] { register_now(); }), c.error) << c.name;
  }
}

TEST_F(RegistrationTest, UnreadableAgentEnvFileStopsRegistrationBeforeAnythingIsSent) {
  const auto env_file = node.transport.dir / "agent.env";
  // A line without an equals sign is an error, not a line to skip. The file is read for the token
  // while the request is still being prepared, hence the count of 0 below.
  test_support::write_file(env_file, "ZARN_ENROLLMENT_TOKEN\n");
  EXPECT_EQ(test_support::error_text([&] { register_now(); }),
            "invalid agent env line 1 in " + env_file.string() + ": expected KEY=value");
  EXPECT_EQ(node.fake.request_count(), 0u);
}

}  // namespace
}  // namespace zarn::identity
