#pragma once
// The Rust audit tools as every heartbeat reports them in the capability descriptor: probed on
// the blocking pool, and served as the last probe found them while the next one runs
// (async/kept_measure.hpp), so a tool that never answers holds no heartbeat.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"

namespace zarn::config {

// `probe_audit_tools()`, kept; none while the audit is switched off or while the first probe,
// which the first caller waits for (35 s at most; cancellable), has not answered.
boost::asio::awaitable<std::optional<AuditToolProbes>> kept_audit_tool_probes(
    const Environment& env = Environment::process());

}  // namespace zarn::config
