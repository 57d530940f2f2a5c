#include "src/config/kept_audit_tools.hpp"

#include <chrono>
#include <string>

#include "src/async/kept_measure.hpp"

namespace zarn::config {

boost::asio::awaitable<std::optional<AuditToolProbes>> kept_audit_tool_probes(const Environment& env) {
  if (!rust_audit_enabled(env)) co_return std::nullopt;
  // Keyed by the search path, which the probes look the tools up on. The first caller (the
  // start-up report, or a heartbeat of an agent that did not register) waits for the probes as
  // long as their time limit lets them run (30 s), a little more.
  constexpr std::chrono::seconds kFirstProbePatience{35};
  static const async::KeptMeasure<std::string, std::optional<AuditToolProbes>> kept(
      [](const std::string&) -> std::optional<AuditToolProbes> { return probe_audit_tools(); }, std::nullopt,
      kFirstProbePatience);
  co_return co_await kept.get(search_path());
}

}  // namespace zarn::config
