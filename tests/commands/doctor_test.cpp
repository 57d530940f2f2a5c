#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/models/status_snapshot.hpp"
#include "core/wire/to_value.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/doctor.hpp"
#include "src/model_cache/runtime_binaries.hpp"
#include "tests/commands/commands_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::commands {
namespace {

using nlohmann::json;

struct DoctorRig : CommandsRig {
  const std::filesystem::path session = dir / "node" / "session.json";
  const std::filesystem::path status = dir / "node" / "session.status.json";

  // Without `llama_tools`, llama.cpp tools that do not exist.
  config::Cli doctor_cli(std::vector<std::string> options = {}, std::optional<std::string> llama_tools = std::nullopt) const {
    const std::string cli_tool = llama_tools.value_or((dir / "no-llama-cli").string());
    const std::string tokenize_tool = llama_tools.value_or((dir / "no-llama-tokenize").string());
    std::vector<std::string> all = {"--session-file", session.string(), "--llama-cli-path", cli_tool, "--llama-tokenize-path", tokenize_tool};
    all.insert(all.end(), options.begin(), options.end());
    return cli(all);
  }

  json payload(const config::Cli& cli) const { return test_support::run_async(build_doctor_payload(cli)); }
};

models::AgentStatusSnapshot running_node_status() {
  models::AgentStatusSnapshot snapshot;
  snapshot.installation_id = "inst-1";
  snapshot.node_id = "5b0c2f9e-8d41-4a36-9c27-1e6f3a8b7d40";
  snapshot.node_name = "rack 4";
  snapshot.control_planes = {"https://cp.example"};
  snapshot.active_control_plane = "";
  snapshot.last_control_plane_success_at = UtcTime::from_unix(1'760'000'000);
  snapshot.last_control_plane_error = "request to https://cp.example failed with 503: busy";
  snapshot.diagnostics = models::NodeDiagnosticSnapshot{.schema_version = 1, .active_issues = {{.title = "a"}, {.title = "b"}}};
  return snapshot;
}

TEST(DoctorReport, FreshHostWithoutStatusFileOrLlamaTools) {
  DoctorRig rig;
  const auto cli = rig.doctor_cli();
  const json payload = rig.payload(cli);
  const std::string preflight = test_support::error_text([&] { model_cache::ensure_llama_runtime_binaries(cli); });

  EXPECT_EQ(payload, (json{{"configured_control_planes", cli.control_plane_base_urls()},
                           {"installation_id_path", (rig.dir / "node" / "session.installation-id").string()},
                           {"managed_model_inventory", json::array()},
                           {"runtime_preflight", preflight},
                           {"session_path", rig.session.string()},
                           {"status", nullptr},
                           {"status_path", rig.status.string()}}));
  EXPECT_EQ(doctor_summary_text(payload),
            "ZARN agent doctor\n"
            "  status file: " + rig.status.string() + "\n"
            "  session file: " + rig.session.string() + "\n"
            "  control planes: " + cli.control_plane_base_urls().front() + "\n"
            "  runtime preflight: needs attention\n"
            "    " + preflight + "\n"
            "  managed model inventory: 0 item(s)\n"
            "  node: not enrolled or no status file yet\n"
            "  json: zarn-agent doctor --json\n"
            "  support bundle: zarn-agent support-bundle\n");

  // The JSON form lists the seven keys in sorted order.
  const std::string text = pretty_json(payload);
  std::size_t previous = 0;
  for (const auto& [key, value] : payload.items()) {
    const std::size_t at = text.find("\n  \"" + key + "\": ");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key;
    previous = at;
  }
}

TEST(DoctorReport, ShowsTheNodeFromItsStatusFile) {
  DoctorRig rig;
  const auto snapshot = running_node_status();
  test_support::write_file(rig.status, wire::to_json_pretty(snapshot));
  const auto cli = rig.doctor_cli({"--api-base-url", "https://a.example/, https://b.example"}, "/bin/true");
  const json payload = rig.payload(cli);
  EXPECT_EQ(payload["status"], wire::to_value(snapshot));
  EXPECT_EQ(payload["runtime_preflight"], "ok");
  EXPECT_EQ(doctor_summary_text(payload),
            "ZARN agent doctor\n"
            "  status file: " + rig.status.string() + "\n"
            "  session file: " + rig.session.string() + "\n"
            "  control planes: https://a.example, https://b.example\n"
            "  runtime preflight: ok\n"
            "  managed model inventory: 0 item(s)\n"
            "  node: rack 4 (5b0c2f9e-8d41-4a36-9c27-1e6f3a8b7d40)\n"
            "  last control-plane success: 2025-10-09T08:53:20Z\n"
            "  last control-plane error: request to https://cp.example failed with 503: busy\n"
            "  active diagnostics: 2\n"
            "  json: zarn-agent doctor --json\n"
            "  support bundle: zarn-agent support-bundle\n");

  // `doctor --json` prints the same payload, pretty, with a final line feed.
  testing::internal::CaptureStdout();
  test_support::run_async(run_doctor(cli, true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), pretty_json(payload) + "\n");
}

TEST(DoctorReport, SummaryOfAPartialPayload) {
  const json payload = {{"configured_control_planes", {7, "https://x.example"}},
                        {"runtime_preflight", 3},
                        {"managed_model_inventory", {{"error", "no runtime"}}},
                        {"status", {{"active_control_plane", "https://x.example"}, {"last_control_plane_success_at", ""},
                                    {"last_control_plane_error", ""}, {"diagnostics", nullptr}}}};
  EXPECT_EQ(doctor_summary_text(payload),
            "ZARN agent doctor\n"
            "  status file: unknown\n"
            "  session file: unknown\n"
            "  control planes: https://x.example\n"
            "  runtime preflight: needs attention\n"
            "    unknown\n"
            "  managed model inventory: 0 item(s)\n"
            "  node: unknown (not enrolled)\n"
            "  active control plane: https://x.example\n"
            "  last control-plane success: \n"
            "  active diagnostics: 0\n"
            "  json: zarn-agent doctor --json\n"
            "  support bundle: zarn-agent support-bundle\n");
}

TEST(DoctorReport, AnUnusableControlPlaneListStillGivesAReport) {
  DoctorRig rig;
  const json payload = rig.payload(rig.doctor_cli({"--api-base-url", "ftp://cp.example"}));
  EXPECT_EQ(payload["configured_control_planes"], json::array());
  EXPECT_NE(doctor_summary_text(payload).find("\n  control planes: none configured\n"), std::string::npos);
}

TEST(DoctorReport, FailsOnAStatusFileThatDoesNotRead) {
  DoctorRig rig;
  test_support::write_file(rig.status, "{\"installation_id\": ");
  const std::string error = test_support::error_text([&] { rig.payload(rig.doctor_cli()); });
  EXPECT_TRUE(error.starts_with("failed to parse agent status file " + rig.status.string() + ": ")) << error;

  std::filesystem::remove(rig.status);
  std::filesystem::create_directories(rig.status);
  EXPECT_EQ(test_support::error_text([&] { rig.payload(rig.doctor_cli()); }),
            "failed to read agent status file " + rig.status.string() + ": Is a directory");
}

}  // namespace
}  // namespace zarn::commands
