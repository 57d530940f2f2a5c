#include "src/paths/file_calls_off_thread.hpp"

#include <utility>

#include "src/async/offload.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::paths {

std::string file_lane(const std::filesystem::path& path) { return "file " + path.native(); }

boost::asio::awaitable<bool> metadata_readable_off_thread(std::filesystem::path path) {
  std::string lane = file_lane(path);
  auto read = [path = std::move(path)] { return metadata_readable(path); };
  co_return co_await async::offload_in_lane(std::move(lane), std::move(read));
}

}  // namespace zarn::paths
