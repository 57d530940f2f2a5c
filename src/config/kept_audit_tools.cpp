#include "src/config/kept_audit_tools.hpp"

#include <string>

#include "src/async/kept_measure.hpp"

namespace zarn::config {

boost::asio::awaitable<std::optional<AuditToolProbes>> kept_audit_tool_probes(const Environment& env) {
  if (!rust_audit_enabled(env)) co_return std::nullopt;
  // Keyed by the search path, which the probes look the tools up on.
  static const async::KeptMeasure<std::string, std::optional<AuditToolProbes>> kept(
      [](const std::string&) -> std::optional<AuditToolProbes> { return probe_audit_tools(); }, std::nullopt);
  co_return co_await kept.get(search_path());
}

}  // namespace zarn::config
