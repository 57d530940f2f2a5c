/*
 * Works out the audit directory anew on each call and uses it as the key into one process-wide
 * keeper of free-space measures.
 */
#include "src/config/audit_disk_space.hpp"

#include <filesystem>

#include "src/async/kept_measure.hpp"

namespace zarn::config {

boost::asio::awaitable<std::optional<std::uint64_t>> kept_audit_disk_free_bytes(const Cli& cli,
                                                                              const Environment& env) {
  // Static, so that a measure outlives the call and later calls can be served from it.
  static const async::KeptMeasure<std::filesystem::path, std::optional<std::uint64_t>> kept(disk_free_bytes_at, std::nullopt);
  std::filesystem::path root = cli.rust_audit_work_directory(env);
  co_return co_await kept.get(std::move(root));
}

}  // namespace zarn::config
