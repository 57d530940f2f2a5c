/*
 * Turns each tool name that the model cache reports as not running into one critical issue in the
 * shared registry. The suggested action is settled from the environment before the probe starts
 * and is the same for every issue of one call.
 */
#include "src/heartbeat/missing_runtime_rule.hpp"

#include <utility>
#include <vector>

#include "src/async/offload.hpp"
#include "src/model_cache/runtime_binaries.hpp"

namespace zarn::heartbeat {

boost::asio::awaitable<void> record_missing_runtime_diagnostics(
    std::shared_ptr<status::AgentDiagnosticsRegistry> registry, config::Cli cli, std::optional<std::string> detail,
    const config::Environment& env) {
  using models::NodeOperatorActionKind;
  const bool auto_setup = model_cache::llama_auto_setup_enabled(env);
  // Captures its own copy of the configuration, so the probe on the other thread does not depend
  // on this coroutine's frame.
  auto probe = [cli] { return model_cache::missing_llama_runtime_binaries(cli); };
  const std::vector<std::string> missing = co_await async::offload_abandonable(std::move(probe));

  for (const std::string& binary : missing) {
    // Matched by prefix: a name that goes on after "llama-cli" still counts as that tool, and
    // every other name is reported as llama-tokenize.
    const bool is_cli = binary.starts_with("llama-cli");
    status::DiagnosticIssueDetails details{
        .suggested_actions = {auto_setup ? NodeOperatorActionKind::AttemptRuntimeSetup
                                         : NodeOperatorActionKind::RerunPreflight},
        .technical_detail = detail,
        .evidence = {{"binary", binary}},
    };
    if (detail) details.evidence.emplace("detail", *detail);
    registry->upsert_issue(is_cli ? models::NodeDiagnosticCode::MissingLlamaCli
                                  : models::NodeDiagnosticCode::MissingLlamaTokenize,
                           models::NodeDiagnosticSeverity::Critical,
                           is_cli ? "llama-cli is missing" : "llama-tokenize is missing",
                           "The local llama.cpp runtime is incomplete on this operator.", std::move(details));
  }
}

}  // namespace zarn::heartbeat
