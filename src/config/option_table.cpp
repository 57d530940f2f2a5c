/*
 * Describes the agent options in one static table and converts their text into fields of Cli. From
 * a row's id come its flag, variable and value name; from the type of its field comes the way its
 * value is read. The command-line parser, the help and the agent.env loader all walk this same
 * table, so a new option needs just a Cli field and a row. store_option_value is the way in for
 * text: it visits the row's field pointer with Store, which writes the field or returns a reason
 * and leaves the field alone. Nothing here changes the table after it is built.
 */
#include "src/config/option_table.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "core/text/text.hpp"
#include "src/config/environment.hpp"
#include "zarn/build_info.hpp"

namespace zarn::config {
namespace {

// Must match the number of rows in table(). More rows than this do not compile; fewer would
// compile and leave blank rows with an empty id at the end, which the parser and the help would
// then walk as options.
constexpr std::size_t kOptionCount = 83;

// Only underscores change, so api_base_url becomes api-base-url and the length stays the same.
// find_option_by_long_name relies on the equal length.
std::string long_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) c = c == '_' ? '-' : c;
  return out;
}

// Both statics are built on the first call, which the language makes thread-safe, and live until
// the process ends. The help string is declared first because the first row refers to it while the
// array is being built.
const std::array<OptionSpec, kOptionCount>& table() {
  // The one help text that is not a literal: it names the control-plane URL this build uses
  // when none is configured.
  static const std::string api_base_url_help = fmt::format(
      "One control-plane base URL or a comma/semicolon-separated list for failover. When omitted, the agent "
      "auto-resolves from deployment envs before defaulting to {}.",
      build_info::kDefaultControlPlaneUrl);
  // Row order is the order of the help and of the second pass in parse_cli. An empty default_text
  // is still a default: it stores an empty string, while a row without one leaves the field as Cli
  // initialises it. hide_default affects the help alone. env_file lets agent.env supply the
  // option; without it, as for ram_gb, a value in that file is ignored. secret keeps the value out
  // of the help and of rejection messages, so a new option that carries a credential needs it.
  static const std::array<OptionSpec, kOptionCount> options{{
      {.id = "api_base_url", .field = &Cli::api_base_url, .default_text = "", .hide_default = true, .help = api_base_url_help, .env_file = true},
      {.id = "node_name", .field = &Cli::node_name, .default_text = "local-mac-node", .env_file = true},
      {.id = "wallet_address", .field = &Cli::wallet_address, .default_text = "", .hide_default = true, .help = "Optional payout wallet address. When omitted, install/enroll generates a local metering identity until a real wallet is configured.", .env_file = true},
      {.id = "node_fleet_id", .field = &Cli::node_fleet_id, .help = "Optional stable fleet id for grouping multiple local Macs under one operator wallet.", .env_file = true},
      {.id = "build_fingerprint", .field = &Cli::build_fingerprint, .env_file = true},
      {.id = "build_channel", .field = &Cli::build_channel, .default_text = "custom", .env_file = true},
      {.id = "model_sources", .field = &Cli::model_sources, .default_text = "", .help = "Semicolon-separated model sources, e.g. hf:ggml-org/gemma-3-1b-it-GGUF:Q4_K_M;/models/Qwen3.6-35B-A3B-UD-Q4_K_M.gguf. When omitted, the agent defers model staging and selection to the control plane.", .env_file = true},
      {.id = "managed_models", .field = &Cli::managed_models, .default_text = "false", .env_file = true},
      {.id = "ephemeral_registration", .field = &Cli::ephemeral_registration, .default_text = "false", .env_file = true},
      {.id = "model_cache_root", .field = &Cli::model_cache_root, .help = "Directory used for staged managed models", .env_file = true},
      {.id = "model_cache_max_bytes", .field = &Cli::model_cache_max_bytes, .default_text = "0", .env_file = true},
      {.id = "model_cache_min_free_bytes", .field = &Cli::model_cache_min_free_bytes, .default_text = "0", .env_file = true},
      {.id = "ram_gb", .field = &Cli::ram_gb, .default_text = "16"},
      {.id = "max_concurrent_jobs", .field = &Cli::max_concurrent_jobs, .default_text = "1", .env_file = true},
      {.id = "heartbeat_interval_secs", .field = &Cli::heartbeat_interval_secs, .default_text = "10", .env_file = true},
      {.id = "progress_interval_secs", .field = &Cli::progress_interval_secs, .default_text = "3"},
      {.id = "progress_update_min_interval_ms", .field = &Cli::progress_update_min_interval_ms, .default_text = "250", .help = "Minimum interval between content-bearing progress reports after first output."},
      {.id = "progress_telemetry_cache_secs", .field = &Cli::progress_telemetry_cache_secs, .default_text = "3", .help = "How long to reuse host telemetry while streaming progress."},
      {.id = "poll_interval_secs", .field = &Cli::poll_interval_secs, .default_text = "2", .help = "Retry backoff after a failed job-claim request"},
      {.id = "claim_long_poll_timeout_secs", .field = &Cli::claim_long_poll_timeout_secs, .default_text = "20", .help = "How long the agent keeps an outbound claim request open while waiting for work"},
      {.id = "control_plane_failure_base_delay_secs", .field = &Cli::control_plane_failure_base_delay_secs, .default_text = "2", .help = "Base cooldown before retrying a failed control-plane endpoint"},
      {.id = "control_plane_failure_max_delay_secs", .field = &Cli::control_plane_failure_max_delay_secs, .default_text = "30", .help = "Maximum cooldown before retrying a failed control-plane endpoint"},
      {.id = "control_plane_discovery_interval_secs", .field = &Cli::control_plane_discovery_interval_secs, .default_text = "60", .help = "How often the agent refreshes the control-plane replica list from the active API"},
      {.id = "api_request_timeout_secs", .field = &Cli::api_request_timeout_secs, .default_text = "45", .help = "Overall HTTP timeout for API requests; must exceed the long-poll timeout"},
      {.id = "api_ca_cert_path", .field = &Cli::api_ca_cert_path, .help = "Optional PEM CA bundle for trusting a private HTTPS control-plane certificate"},
      {.id = "api_cert_sha256_pins", .field = &Cli::api_cert_sha256_pins, .help = "Optional comma/semicolon-separated SHA-256 fingerprints for acceptable control-plane leaf certificates"},
      {.id = "api_insecure_skip_verify", .field = &Cli::api_insecure_skip_verify, .default_text = "false", .help = "Disable HTTPS certificate and hostname verification for local development only"},
      {.id = "job_report_max_attempts", .field = &Cli::job_report_max_attempts, .default_text = "5", .help = "Maximum attempts for signed prepare/complete/fail/cancel job reports"},
      {.id = "job_report_retry_base_delay_secs", .field = &Cli::job_report_retry_base_delay_secs, .default_text = "2", .help = "Base retry delay for signed prepare/complete/fail/cancel job reports"},
      {.id = "job_report_retry_max_delay_secs", .field = &Cli::job_report_retry_max_delay_secs, .default_text = "20", .help = "Maximum retry delay for signed prepare/complete/fail/cancel job reports"},
      {.id = "max_completion_output_bytes", .field = &Cli::max_completion_output_bytes, .default_text = "262144", .help = "Maximum sanitized completion text size the agent will report back to the control plane"},
      {.id = "max_failure_error_bytes", .field = &Cli::max_failure_error_bytes, .default_text = "16384", .help = "Maximum sanitized failure text size the agent will include in fail callbacks"},
      {.id = "node_secret_rotate_interval_secs", .field = &Cli::node_secret_rotate_interval_secs, .default_text = "21600"},
      {.id = "performance_score", .field = &Cli::performance_score, .default_text = "1"},
      {.id = "llama_cli_path", .field = &Cli::llama_cli_path, .default_text = "llama-cli", .env_file = true},
      {.id = "llama_server_path", .field = &Cli::llama_server_path, .default_text = "llama-server", .env_file = true},
      {.id = "llama_resident_server", .field = &Cli::llama_resident_server, .default_text = "true", .help = "Use resident llama.cpp server workers when available."},
      {.id = "llama_server_cont_batching", .field = &Cli::llama_server_cont_batching, .default_text = "true", .help = "Enable llama.cpp continuous batching for resident server workers."},
      {.id = "llama_server_parallel", .field = &Cli::llama_server_parallel, .default_text = "2", .help = "Slots advertised to each resident llama.cpp server worker."},
      {.id = "llama_server_cache_prompt", .field = &Cli::llama_server_cache_prompt, .default_text = "true", .help = "Ask resident llama.cpp server workers to keep reusable prompt/KV cache state."},
      {.id = "llama_flash_attn", .field = &Cli::llama_flash_attn, .default_text = "true", .help = "Pass llama.cpp flash-attention flags where supported."},
      {.id = "llama_cache_type_k", .field = &Cli::llama_cache_type_k, .help = "Optional llama.cpp KV cache type for keys, for example f16, q8_0, or q4_0."},
      {.id = "llama_cache_type_v", .field = &Cli::llama_cache_type_v, .help = "Optional llama.cpp KV cache type for values, for example f16, q8_0, or q4_0."},
      {.id = "llama_batch_size", .field = &Cli::llama_batch_size},
      {.id = "llama_ubatch_size", .field = &Cli::llama_ubatch_size},
      {.id = "llama_rpc_servers", .field = &Cli::llama_rpc_servers, .help = "Experimental comma-separated llama.cpp rpc-server endpoints, for example 192.168.1.22:50052,192.168.1.23:50052.", .env_file = true},
      {.id = "llama_tensor_split", .field = &Cli::llama_tensor_split, .help = "Optional llama.cpp --tensor-split value used with local/remote device partitioning.", .env_file = true},
      {.id = "llama_draft_model_path", .field = &Cli::llama_draft_model_path, .help = "Optional draft GGUF model path for llama.cpp speculative decoding."},
      {.id = "llama_draft_model_map", .field = &Cli::llama_draft_model_map, .help = "Optional semicolon-separated model=draft.gguf map for per-model speculative decoding."},
      {.id = "llama_auto_draft_model", .field = &Cli::llama_auto_draft_model, .default_text = "true", .help = "Auto-discover sibling draft GGUF models for llama.cpp speculative decoding."},
      {.id = "llama_prompt_cache_dir", .field = &Cli::llama_prompt_cache_dir, .help = "Optional directory for llama-cli prompt cache files."},
      {.id = "llama_prompt_cache_all", .field = &Cli::llama_prompt_cache_all, .default_text = "true", .help = "When prompt caching is enabled, persist all prompt tokens for prefix reuse."},
      {.id = "llama_tokenize_path", .field = &Cli::llama_tokenize_path, .default_text = "llama-tokenize", .env_file = true},
      {.id = "mlx_python_path", .field = &Cli::mlx_python_path, .default_text = "python3", .env_file = true},
      {.id = "mlx_resident_worker", .field = &Cli::mlx_resident_worker, .default_text = "true", .help = "Keep one MLX helper process per model loaded for lower inference latency."},
      {.id = "mlx_resident_worker_count", .field = &Cli::mlx_resident_worker_count, .default_text = "1", .help = "Resident MLX helper processes per model. Values above 1 reduce same-model queueing at higher memory cost."},
      {.id = "token_count_cache_entries", .field = &Cli::token_count_cache_entries, .default_text = "4096", .help = "Maximum prompt/output token-count cache entries kept by the agent."},
      {.id = "context_size", .field = &Cli::context_size, .default_text = "32768", .env_file = true},
      {.id = "adaptive_context", .field = &Cli::adaptive_context, .default_text = "true", .help = "Use smaller llama.cpp context windows for small prompts."},
      {.id = "min_context_size", .field = &Cli::min_context_size, .default_text = "2048"},
      {.id = "threads", .field = &Cli::threads},
      {.id = "gpu_layers", .field = &Cli::gpu_layers},
      {.id = "inference_timeout_secs", .field = &Cli::inference_timeout_secs, .default_text = "300", .env_file = true},
      {.id = "shutdown_grace_secs", .field = &Cli::shutdown_grace_secs, .default_text = "30", .help = "How long the agent waits for in-flight jobs to finish before canceling them during shutdown"},
      {.id = "shutdown_cancel_grace_secs", .field = &Cli::shutdown_cancel_grace_secs, .default_text = "15", .help = "How long the agent waits after signaling local cancellation before giving up on a clean shutdown"},
      {.id = "session_file", .field = &Cli::session_file, .env_file = true},
      {.id = "installation_id_file", .field = &Cli::installation_id_file, .env_file = true},
      {.id = "stake_proof", .field = &Cli::stake_proof, .help = "Optional stake proof string to advertise bonded local nodes", .secret = true},
      {.id = "status_file", .field = &Cli::status_file, .help = "Optional JSON status file path for local agent and control-plane transport diagnostics", .env_file = true},
      {.id = "doctor", .field = &Cli::doctor, .default_text = "false", .help = "Print local agent status and preflight diagnostics, then exit"},
      {.id = "tool_failure_artifact", .field = &Cli::tool_failure_artifact, .help = "Optional JSON artifact path for the most recent failed tool-enabled model output"},
      {.id = "openclaw_runtime_host_enabled", .field = &Cli::openclaw_runtime_host_enabled, .default_text = "false", .help = "Advertise and run the trusted OpenClaw Linux runtime host."},
      {.id = "openclaw_runtime_root", .field = &Cli::openclaw_runtime_root, .default_text = "/var/lib/zarn-agent/openclaw", .help = "Root directory for persistent OpenClaw runtime workspaces."},
      {.id = "openclaw_image", .field = &Cli::openclaw_image, .default_text = "", .help = "Digest-pinned OpenClaw runtime image, e.g. registry/image@sha256:..."},
      {.id = "openclaw_max_runtimes", .field = &Cli::openclaw_max_runtimes, .default_text = "16"},
      {.id = "openclaw_memory_mb", .field = &Cli::openclaw_memory_mb, .default_text = "4096"},
      {.id = "openclaw_cpus", .field = &Cli::openclaw_cpus, .default_text = "2"},
      {.id = "openclaw_pids_limit", .field = &Cli::openclaw_pids_limit, .default_text = "512"},
      {.id = "openclaw_idle_ttl_secs", .field = &Cli::openclaw_idle_ttl_secs, .default_text = "86400"},
      {.id = "openclaw_network_profile", .field = &Cli::openclaw_network_profile, .default_text = "package_web"},
      {.id = "openclaw_require_encrypted_root", .field = &Cli::openclaw_require_encrypted_root, .default_text = "true"},
      {.id = "openclaw_podman_path", .field = &Cli::openclaw_podman_path, .default_text = "podman"},
      {.id = "enrollment_key_file", .field = &Cli::enrollment_key_file, .env_file = true},
  }};
  // The same array on every call, so pointers and spans to its rows stay valid and can be compared
  // with each other.
  return options;
}

// A decimal float with optional sign, fraction and exponent, or inf/infinity/nan in any case.
bool is_float_text(std::string_view text) {
  // One sign at most is removed: "-1" goes on as "1", while "+-1" goes on as "-1" and fails below
  // for want of a digit. The view is a by-value copy, so the caller's text keeps its sign.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::string word = text::ascii_lowercase(text);
  // The whole remaining text must match, so "-Inf" is accepted and "infinite" is not. These words
  // have no digits and would fail the number grammar below.
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  // Moves the shared position i past a run of digits and returns the length of the run, so that
  // callers can tell an empty run from a full one.
  const auto skip_digits = [&] {
    std::size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  // Digits before and after the point are added up, because either side may be missing: "5." and
  // ".5" each count one digit and pass, while "." counts none.
  digits += skip_digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += skip_digits();
  }
  // Checked before the exponent, so "e5" is refused although digits follow the e.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs at least one digit after its optional sign: "1e+5" passes, "1e" and
    // "1e+" do not.
    if (skip_digits() == 0) return false;
  }
  // Text left over makes the value invalid. For "1.5GB" the scan stops at position 3 of 5, so the
  // unit is refused instead of being dropped, as strtof alone would do.
  return i == text.size();
}

std::optional<float> parse_float(std::string_view text) {
  // Needed because strtof cannot report bad text through its result: it returns 0 for text that
  // holds no number, the same as for a real "0".
  if (!is_float_text(text)) return std::nullopt;
  // strtof gives the nearest float, +-inf past the range and 0 below it, which is what an
  // operator writing 1e40 means; the grammar check above keeps out hex and blanks.
  const std::string copy(text);
  // strtof needs a terminating NUL, which a string_view does not promise, hence the copy. It takes
  // the decimal point from the C locale of the process, so reading "." relies on that locale using
  // a point, as the "C" locale in force at program start does.
  return std::strtof(copy.c_str(), nullptr);
}

template <class T>
std::optional<std::string> store_unsigned(T& target, std::string_view value) {
  // The limit comes from the field's own type, so widening a field in Cli widens both the accepted
  // range and the message. For a 16-bit unsigned field the message reads "from 0 to 65535".
  constexpr auto max = std::numeric_limits<T>::max();
  const auto number = text::parse_unsigned(value, max);
  if (!number) return fmt::format("expected a whole number from 0 to {}", max);
  // The cast loses nothing, since the number was parsed against the maximum of T. On the error
  // path above, the target keeps its earlier value.
  target = static_cast<T>(*number);
  return std::nullopt;
}

// Chosen over the plain version for optional fields, as the more specialised template. The inner
// call passes a bare T and so reaches the plain version, which gives both kinds of field the same
// range and message.
template <class T>
std::optional<std::string> store_unsigned(std::optional<T>& target, std::string_view value) {
  T number{};
  auto error = store_unsigned(number, value);
  // Assigned only after a good read. Parsing straight into the optional would first have to give
  // it a value, and a bad text could then turn "not set" into 0.
  if (!error) target = number;
  return error;
}

// Reads a value into the field by the field's type.
struct Store {
  Cli& cli;
  std::string_view value;
  FlagSpelling spelling;

  // Text fields accept any value, the empty one included, and are not trimmed. Whether a path, URL
  // or list makes sense is not checked here.
  std::optional<std::string> operator()(std::string Cli::*field) const {
    cli.*field = std::string(value);
    return std::nullopt;
  }
  // An empty value still sets the optional, to an empty string. Code that reads such a field can
  // therefore meet both "not set" and "set to nothing".
  std::optional<std::string> operator()(std::optional<std::string> Cli::*field) const {
    cli.*field = std::string(value);
    return std::nullopt;
  }
  // Infinities and nan get through, as parse_float accepts them, so code that uses the field
  // cannot take a finite number for granted.
  std::optional<std::string> operator()(float Cli::*field) const {
    const auto number = parse_float(value);
    if (!number) return "expected a floating-point number";
    cli.*field = *number;
    return std::nullopt;
  }
  std::optional<std::string> operator()(bool Cli::*field) const {
    std::optional<bool> flag;
    // Lenient is what the agent.env loader passes, and parse_bool_env_value decides which
    // spellings count. Arguments, variables and defaults come with Exact, where the comparison is
    // case-sensitive: "TRUE" and "1" leave `flag` empty and are refused.
    if (spelling == FlagSpelling::Lenient) {
      flag = parse_bool_env_value(value);
    } else if (value == "true" || value == "false") {
      flag = value == "true";
    }
    if (!flag) return "expected true or false";
    cli.*field = *flag;
    return std::nullopt;
  }
  // Takes each field type without an overload of its own, meaning whole numbers and optional whole
  // numbers. A new kind of field, such as double or an optional float, would land here too and be
  // read as a whole number, so it needs its own overload above.
  template <class Field>
  std::optional<std::string> operator()(Field Cli::*field) const {
    return store_unsigned(cli.*field, value);
  }
};

}  // namespace

// For the id node_name these four give --node-name, ZARN_NODE_NAME, NODE_NAME and "--node-name
// <NODE_NAME>"; a flag's usage has no value part. Renaming an id thus changes the argument, the
// variable and the agent.env key together, and breaks existing set-ups. Each call builds a new
// string, so a view of the result must not outlive it.
std::string OptionSpec::flag() const { return "--" + long_name(id); }
std::string OptionSpec::variable() const { return "ZARN_" + text::ascii_uppercase(id); }
std::string OptionSpec::value_name() const { return text::ascii_uppercase(id); }
std::string OptionSpec::usage() const { return is_flag() ? flag() : fmt::format("{} <{}>", flag(), value_name()); }

// Spans the array that find_option_by_long_name searches. parse_cli sizes its `given` list from
// this span and parse_option turns a found row into an index by pointer subtraction, so both
// functions must keep using the same array.
std::span<const OptionSpec> option_table() { return table(); }

const OptionSpec* find_option_by_long_name(std::string_view name) {
  for (const auto& row : table()) {
    // Comparing lengths first avoids building a string for most rows. `name` comes without its
    // leading dashes and must use hyphens: "node-name" is found, "node_name" is not. An empty
    // name, as from a bare "--", matches no row.
    if (row.id.size() == name.size() && long_name(row.id) == name) return &row;
  }
  return nullptr;
}

std::optional<std::string> store_option_value(Cli& cli, const OptionSpec& row, std::string_view value,
                                              FlagSpelling spelling) {
  // Runs the Store overload for the pointer type that the row holds. A refused value leaves `cli`
  // as it was; the agent.env loader depends on this, since it ignores the returned reason and
  // keeps what the parser had set.
  return std::visit(Store{cli, value, spelling}, row.field);
}

}  // namespace zarn::config
