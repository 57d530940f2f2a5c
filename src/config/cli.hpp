#pragma once
// src/config: the agent configuration `Cli` and everything that builds it (the option table
// and parser, the agent environment file and its layering), the environment readers, logging
// set-up, the capability descriptor, and the process helpers that other subsystems share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "src/config/environment.hpp"

namespace zarn::models {
struct NodeCapabilities;
struct NodeModelExecutionCapabilities;
struct OpenClawRuntimeNodeCapabilities;
}  // namespace zarn::models

namespace zarn::config {

// Which of the Rust audit's tools answered their probe (see Cli::capabilities).
struct AuditToolProbes {
  bool cargo = false;
  bool rustc = false;
  bool git = false;
  bool tar = false;
  friend bool operator==(const AuditToolProbes&, const AuditToolProbes&) = default;
};

// The complete agent configuration: one field per option of the option table, in its order.
// Values come from the option parser (flag, then ZARN_ variable, then built-in default) and
// the agent environment file (option_parser.hpp, layering.hpp); a default-constructed Cli
// holds zeros, not the defaults. A plain value: copies share nothing.
struct Cli {
  std::string api_base_url;
  std::string node_name;
  std::string wallet_address;
  std::optional<std::string> node_fleet_id;
  std::optional<std::string> build_fingerprint;
  std::string build_channel;
  std::string model_sources;
  bool managed_models{};
  bool ephemeral_registration{};
  std::optional<std::string> model_cache_root;
  std::uint64_t model_cache_max_bytes{};
  std::uint64_t model_cache_min_free_bytes{};
  std::uint16_t ram_gb{};
  std::uint16_t max_concurrent_jobs{};
  std::uint64_t heartbeat_interval_secs{};
  std::uint64_t progress_interval_secs{};
  std::uint64_t progress_update_min_interval_ms{};
  std::uint64_t progress_telemetry_cache_secs{};
  std::uint64_t poll_interval_secs{};
  std::uint64_t claim_long_poll_timeout_secs{};
  std::uint64_t control_plane_failure_base_delay_secs{};
  std::uint64_t control_plane_failure_max_delay_secs{};
  std::uint64_t control_plane_discovery_interval_secs{};
  std::uint64_t api_request_timeout_secs{};
  std::optional<std::string> api_ca_cert_path;
  std::optional<std::string> api_cert_sha256_pins;
  bool api_insecure_skip_verify{};
  std::uint32_t job_report_max_attempts{};
  std::uint64_t job_report_retry_base_delay_secs{};
  std::uint64_t job_report_retry_max_delay_secs{};
  std::size_t max_completion_output_bytes{};
  std::size_t max_failure_error_bytes{};
  std::uint64_t node_secret_rotate_interval_secs{};
  float performance_score{};
  std::string llama_cli_path;
  std::string llama_server_path;
  bool llama_resident_server{};
  bool llama_server_cont_batching{};
  std::uint16_t llama_server_parallel{};
  bool llama_server_cache_prompt{};
  bool llama_flash_attn{};
  std::optional<std::string> llama_cache_type_k;
  std::optional<std::string> llama_cache_type_v;
  std::optional<std::uint32_t> llama_batch_size;
  std::optional<std::uint32_t> llama_ubatch_size;
  std::optional<std::string> llama_rpc_servers;
  std::optional<std::string> llama_tensor_split;
  std::optional<std::string> llama_draft_model_path;
  std::optional<std::string> llama_draft_model_map;
  bool llama_auto_draft_model{};
  std::optional<std::string> llama_prompt_cache_dir;
  bool llama_prompt_cache_all{};
  std::string llama_tokenize_path;
  std::string mlx_python_path;
  bool mlx_resident_worker{};
  std::uint16_t mlx_resident_worker_count{};
  std::size_t token_count_cache_entries{};
  std::uint32_t context_size{};
  bool adaptive_context{};
  std::uint32_t min_context_size{};
  std::optional<std::uint16_t> threads;
  std::optional<std::string> gpu_layers;
  std::uint64_t inference_timeout_secs{};
  std::uint64_t shutdown_grace_secs{};
  std::uint64_t shutdown_cancel_grace_secs{};
  std::optional<std::string> session_file;
  std::optional<std::string> installation_id_file;
  std::optional<std::string> stake_proof;
  std::optional<std::string> status_file;
  bool doctor{};
  std::optional<std::string> tool_failure_artifact;
  bool openclaw_runtime_host_enabled{};
  std::string openclaw_runtime_root;
  std::string openclaw_image;
  std::uint16_t openclaw_max_runtimes{};
  std::uint32_t openclaw_memory_mb{};
  std::string openclaw_cpus;
  std::uint32_t openclaw_pids_limit{};
  std::uint64_t openclaw_idle_ttl_secs{};
  std::string openclaw_network_profile;
  bool openclaw_require_encrypted_root{};
  std::string openclaw_podman_path;
  std::optional<std::string> enrollment_key_file;

  friend bool operator==(const Cli&, const Cli&) = default;

  // Paths and control-plane settings derived from the options (config_paths.cpp, over the path
  // rules of src/paths). Pure: they read the options and HOME at the time of the call.
  std::filesystem::path session_path() const;
  std::filesystem::path status_path() const;
  std::filesystem::path enrollment_key_path() const;
  std::filesystem::path installation_id_path() const;
  std::filesystem::path model_cache_root_path() const;
  // Whether the control plane manages this node's models: asked for, or no local model source
  // configured.
  bool managed_models_enabled() const;
  // Where Rust audits make their sandboxes unless ZARN_RUST_AUDIT_WORK_ROOT names another
  // folder: "rust-audit" beside the session file, among the agent's other state.
  std::filesystem::path default_rust_audit_work_root_path() const;
  std::string resolved_control_plane_base_url_spec() const;
  // Throws `Error` when the list is unusable (an entry that is not http(s), or that libcurl
  // does not read as a URL); never returns an empty list.
  std::vector<std::string> control_plane_base_urls() const;
  // None when no pins are configured; throws `Error` for an unusable list.
  std::optional<std::vector<std::string>> api_certificate_pins() const;

  // What the node tells the control plane it can run (capabilities.cpp): the models the runtime
  // serves, in the order given (`LlamaCliRuntime::model_execution_capabilities` sorts them by
  // id), its OpenClaw host's record if it has one, and the Rust audit tools found on this host
  // with the free space of the disk audits work on, as the caller measured it
  // (`disk_free_bytes_at(rust_audit_work_directory())`, which can hang on a stuck mount).
  // Reads the audit variables on every call and, unless ZARN_RUST_AUDIT_ENABLED switches the
  // audit off, runs cargo, rustc, git and tar with "--help" side by side, reusing their outcome
  // for ten minutes while PATH stays the same; it blocks while they run.
  models::NodeCapabilities capabilities(std::vector<models::NodeModelExecutionCapabilities> served_models,
                                        std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_runtime,
                                        std::optional<std::uint64_t> audit_disk_free_bytes,
                                        const Environment& env = Environment::process()) const;
  // The same descriptor with the audit tools as `audit_tools` found them (no audit record without
  // them, nor with the audit switched off). Runs nothing and never blocks.
  models::NodeCapabilities capabilities_with_audit_tools(
      std::vector<models::NodeModelExecutionCapabilities> served_models,
      std::optional<models::OpenClawRuntimeNodeCapabilities> openclaw_runtime,
      std::optional<std::uint64_t> audit_disk_free_bytes, std::optional<AuditToolProbes> audit_tools,
      const Environment& env = Environment::process()) const;
  // Where Rust audits work: ZARN_RUST_AUDIT_WORK_ROOT as given, else the default work root made
  // absolute.
  std::filesystem::path rust_audit_work_directory(const Environment& env = Environment::process()) const;
};

// Bytes free to unprivileged users on the disk that holds `directory`; none when no mount point
// holds it (a relative directory) or it cannot be measured. Blocking: a statvfs call.
std::optional<std::uint64_t> disk_free_bytes_at(const std::filesystem::path& directory);

// Whether ZARN_RUST_AUDIT_ENABLED leaves the Rust audit on.
bool rust_audit_enabled(const Environment& env = Environment::process());

// The outcome of the audit tool probes that `Cli::capabilities` reuses, or the probes run (each
// given 30 s) and their outcome kept. Blocking.
AuditToolProbes probe_audit_tools();

// Runs the audit tool probes that `Cli::capabilities` reuses, unless ZARN_RUST_AUDIT_ENABLED
// switches the audit off, so that start-up has them done while it does other work. Blocks
// while they run; a `capabilities` call made meanwhile waits for this round instead of starting
// its own.
void prime_audit_tool_probes(const Environment& env = Environment::process());

// The option table treats size options as 64-bit unsigned ones.
static_assert(std::is_same_v<std::size_t, std::uint64_t>);

}  // namespace zarn::config
