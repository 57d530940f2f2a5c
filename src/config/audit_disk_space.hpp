#pragma once
// The free space of the disk Rust audits work on, as every registration and heartbeat reports it
// in the capability descriptor: measured on the blocking pool, and served as the last measure
// found it while the next one runs (async/kept_measure.hpp), so a mount that stops answering
// never holds a heartbeat.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"

namespace zarn::config {

// `disk_free_bytes_at(cli.rust_audit_work_directory(env))`, kept. Only the first call for a
// directory waits for a measure; that wait ends with the caller's stop.
boost::asio::awaitable<std::optional<std::uint64_t>> kept_audit_disk_free_bytes(
    const Cli& cli, const Environment& env = Environment::process());

}  // namespace zarn::config
