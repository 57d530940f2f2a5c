#pragma once
// A node whose files live in a private directory and whose control plane is the HTTPS fake,
// with the environment pinned so that no operator setting of this machine leaks in.

#include <string>

#include "src/config/option_parser.hpp"
#include "src/identity/enrollment_identity.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "src/supervisor/agent_context.hpp"
#include "tests/support/control_plane_rig.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/fake_control_plane.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace zarn::identity {

struct NodeRig {
  test_support::FakeControlPlane fake{&test_support::test_pki().leaf};
  test_support::ControlPlaneRig transport{{fake.base_url()}};
  const std::filesystem::path session_path = transport.dir / "session.json";
  test_support::ScopedEnv env_file{"ZARN_AGENT_ENV_FILE", (transport.dir / "agent.env").string()};
  test_support::ScopedEnv token{"ZARN_NODE_ENROLLMENT_TOKEN", std::nullopt};
  test_support::ScopedEnv other_token{"ZARN_ENROLLMENT_TOKEN", std::nullopt};
  // Keeps registration from probing this machine's Rust toolchain.
  test_support::ScopedEnv no_audit{"ZARN_RUST_AUDIT_ENABLED", "false"};
  config::Cli cli = config::parse_cli({"zarn-agent", "--session-file", session_path.string()}, config::Environment::fixed({}));
  EnrollmentIdentity identity = load_or_create_enrollment_identity(cli);
  runtime::LlamaCliRuntime runtime{cli, {}, nullptr};
  std::string installation_id = "inst-1";

  // The agent context of a run whose shared session starts as `session`.
  supervisor::AgentRuntimeContext context(AgentSession session) const {
    const auto executor = test_support::test_runtime().executor();
    return {
        .cli = cli,
        .runtime = runtime,
        .installation_id = installation_id,
        .enrollment_identity = identity,
        .http_client = transport.client,
        .control_plane_pool = transport.pool,
        .session = std::make_shared<SharedSession>(executor, std::move(session)),
        .session_recovery_lock = std::make_shared<async::AsyncMutex>(executor),
    };
  }

  // The enrollment key file's text: the private seed.
  std::string private_key() const { return test_support::read_file(cli.enrollment_key_path()); }
  std::string status_file() const { return test_support::read_file(transport.dir / "status.json"); }
};

}  // namespace zarn::identity
