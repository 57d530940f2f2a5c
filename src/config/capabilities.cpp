// The node's capability record: mostly the configuration, plus what the host shows of the
// Rust audit toolchain. Built afresh for every registration and heartbeat, so a change of the
// audit variables shows in the next one; only the tool probes are reused for a while (below).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/models/node_capabilities.hpp"
#include "core/text/text.hpp"
#include "src/config/cli.hpp"
#include "src/config/host_resources.hpp"
#include "src/config/process.hpp"
#include "src/config/refreshed_value.hpp"

namespace zarn::config {
namespace {

// The variable trimmed and ASCII-lowered, or `fallback` when unset, not UTF-8 or blank.
std::string word_or(const Environment& env, std::string_view name, std::string_view fallback) {
  const auto value = env.text(name);
  const std::string word = value ? text::ascii_lowercase(text::trim(*value)) : std::string();
  return word.empty() ? std::string(fallback) : word;
}

bool rust_audit_switched_off(const Environment& env) {
  const auto value = env.text("ZARN_RUST_AUDIT_ENABLED");
  if (!value) return false;
  const std::string word = text::ascii_lowercase(text::trim(*value));
  return word == "0" || word == "no" || word == "off" || word == "false";
}

// Running the audit tools is by far the dearest part of the descriptor (a rustup proxy of cargo
// or rustc costs a quarter of a second of CPU per call), and a heartbeat asks for it every few
// seconds. So the four probes run side by side, and their outcome is reused for ten minutes
// while the search path stays the same: a tool installed or removed shows within that time.
constexpr std::chrono::minutes kAuditProbeLifetime{10};
// A tool that has not answered by then counts as missing: one on a mount that stopped answering
// must not hold the probes for good.
constexpr std::chrono::seconds kAuditProbeLimit{30};

RefreshedValue<std::string, AuditToolProbes>& audit_tool_probes() {
  static RefreshedValue<std::string, AuditToolProbes> kept(kAuditProbeLifetime);
  return kept;
}



models::RustAuditNodeCapabilities rust_audit_capabilities(const Environment& env,
                                                          std::optional<std::uint64_t> disk_free_bytes,
                                                          const AuditToolProbes& tools) {
  models::RustAuditNodeCapabilities audit{
      .cargo = tools.cargo,
      .rustc = tools.rustc,
      .git = tools.git,
      .tar = tools.tar,
      .work_root = env.text("ZARN_RUST_AUDIT_WORK_ROOT"),
      .trust_tier = word_or(env, "ZARN_RUST_AUDIT_TRUST_TIER", "community"),
      .sandbox_isolation = word_or(env, "ZARN_RUST_AUDIT_SANDBOX_ISOLATION", "tempdir_validated_tar"),
      .network_isolation = false,
      .supported_checks = {"fmt", "cargo_check", "cargo_test", "clippy"},
      .supported_cargo_cache_policies = {"isolated"},
  };
  audit.enabled = audit.cargo && audit.rustc && audit.git && audit.tar;
  const auto shared_cargo_home = env.text("ZARN_RUST_AUDIT_SHARED_CARGO_HOME");
  if (shared_cargo_home && !text::trim(*shared_cargo_home).empty()) {
    audit.supported_cargo_cache_policies.emplace_back("shared_cache");
  }
  audit.disk_free_bytes = disk_free_bytes;
  return audit;
}

// The descriptor with the audit tools as `audit_tools` found them; no audit record without them.
models::NodeCapabilities describe(const Cli& cli, std::vector<models::NodeModelExecutionCapabilities> served_models,
                                  std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_runtime,
                                  std::optional<std::uint64_t> audit_disk_free_bytes, const Environment& env,
                                  const std::optional<AuditToolProbes>& audit_tools) {
  models::NodeCapabilities capabilities{
      .ram_gb = cli.ram_gb,
      .cpu_cores = static_cast<std::uint16_t>(
          std::min<unsigned>(available_cpu_count().value_or(4), std::numeric_limits<std::uint16_t>::max())),
      .max_concurrent_jobs = std::max<std::uint16_t>(cli.max_concurrent_jobs, 1),
      .model_execution_capabilities = std::move(served_models),
      .openclaw_runtime = std::move(openclaw_runtime),
  };
  if (audit_tools) {
    capabilities.rust_audit = rust_audit_capabilities(env, audit_disk_free_bytes, *audit_tools);
  }
  for (const auto& served : capabilities.model_execution_capabilities) {
    capabilities.supported_models.push_back(served.model);
  }
  return capabilities;
}

}  // namespace

AuditToolProbes probe_audit_tools() {
  return audit_tool_probes().get(search_path(), [] {
    const auto probe = [](const char* tool) {
      return std::async(std::launch::async, [tool] { return command_works_within(tool, kAuditProbeLimit); });
    };
    auto cargo = probe("cargo");
    auto rustc = probe("rustc");
    auto git = probe("git");
    auto tar = probe("tar");
    return AuditToolProbes{.cargo = cargo.get(), .rustc = rustc.get(), .git = git.get(), .tar = tar.get()};
  });
}

void prime_audit_tool_probes(const Environment& env) {
  if (!rust_audit_switched_off(env)) probe_audit_tools();
}

std::filesystem::path Cli::rust_audit_work_directory(const Environment& env) const {
  const auto work_root = env.text("ZARN_RUST_AUDIT_WORK_ROOT");
  if (work_root && !text::trim(*work_root).empty()) return *work_root;  // untrimmed: it is the path the audits will use
  std::error_code ec;
  return std::filesystem::absolute(default_rust_audit_work_root_path(), ec);
}

std::optional<std::uint64_t> disk_free_bytes_at(const std::filesystem::path& directory) {
  const auto mount = mount_point_holding(directory);
  return mount ? available_bytes(*mount) : std::nullopt;
}

models::NodeCapabilities Cli::capabilities(std::vector<models::NodeModelExecutionCapabilities> served_models,
                                           std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_runtime,
                                           std::optional<std::uint64_t> audit_disk_free_bytes,
                                           const Environment& env) const {
  std::optional<AuditToolProbes> tools;
  if (!rust_audit_switched_off(env)) tools = probe_audit_tools();
  return describe(*this, std::move(served_models), std::move(openclaw_runtime), audit_disk_free_bytes, env, tools);
}

models::NodeCapabilities Cli::capabilities_with_audit_tools(
    std::vector<models::NodeModelExecutionCapabilities> served_models,
    std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_runtime,
    std::optional<std::uint64_t> audit_disk_free_bytes, std::optional<AuditToolProbes> audit_tools,
    const Environment& env) const {
  if (rust_audit_switched_off(env)) audit_tools.reset();
  return describe(*this, std::move(served_models), std::move(openclaw_runtime), audit_disk_free_bytes, env,
                  audit_tools);
}

bool rust_audit_enabled(const Environment& env) { return !rust_audit_switched_off(env); }

}  // namespace zarn::config
