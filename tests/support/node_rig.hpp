#pragma once
// A node whose files live in a private directory and whose control plane is the HTTPS fake,
// with the environment pinned so that no operator setting of this machine leaks in; it also
// makes the agent context of a run, for the tests of the tasks that take one.

#include <string>

#include "src/config/option_parser.hpp"
#include "src/context/agent_context.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/control_plane_rig.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::test_support {

struct NodeRig {
  FakeControlPlane fake{&test_pki().leaf};
  ControlPlaneRig transport{{fake.base_url()}};
  const std::filesystem::path session_path = transport.dir / "session.json";
  ScopedEnv env_file{"ZARN_AGENT_ENV_FILE", (transport.dir / "agent.env").string()};
  ScopedEnv token{"ZARN_NODE_ENROLLMENT_TOKEN", std::nullopt};
  ScopedEnv other_token{"ZARN_ENROLLMENT_TOKEN", std::nullopt};
  // Keeps registration from probing this machine's Rust toolchain.
  ScopedEnv no_audit{"ZARN_RUST_AUDIT_ENABLED", "false"};
  // No interpreter: keeps heartbeats from probing this machine's Python for MLX.
  config::Cli cli = config::parse_cli({"zarn-agent", "--session-file", session_path.string(), "--mlx-python-path",
                                       (transport.dir / "no-python").string()},
                                      config::Environment::fixed({}));
  zarn::context::EnrollmentIdentity identity = zarn::identity::load_or_create_enrollment_identity(cli);
  runtime::LlamaCliRuntime runtime{cli, test_runtime().executor(), {}};
  std::string installation_id = "inst-1";

  // The agent context of a run whose shared session starts as `session`.
  context::AgentRuntimeContext context(zarn::context::AgentSession session) const {
    const auto executor = test_runtime().executor();
    return {
        .cli = cli,
        .runtime = runtime,
        .installation_id = installation_id,
        .enrollment_identity = identity,
        .http_client = transport.client,
        .control_plane_pool = transport.pool,
        .session = std::make_shared<zarn::context::SharedSession>(executor, std::move(session)),
        .session_recovery_lock = std::make_shared<zarn::context::SessionRecoveryLock>(executor),
    };
  }

  // The control plane's answer that hands `session` to the node (registration, recovery, rotation).
  static std::string session_answer(const zarn::context::AgentSession& session) {
    return R"({"node_id":")" + session.node_id + R"(","node_secret":")" + session.node_secret + "\"}";
  }

  // The enrollment key file's text: the private seed.
  std::string private_key() const { return read_file(cli.enrollment_key_path()); }
  std::string status_file() const { return read_file(transport.dir / "status.json"); }
};

}  // namespace zarn::test_support
