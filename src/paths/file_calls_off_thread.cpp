/*
 * Turns blocking file calls into coroutines by packing each into a callable that owns its
 * arguments and handing it to a lane of the blocking pool. A lane is named after the path or, for
 * temporary directories, by one fixed text. Making a temporary directory first looks for a pool,
 * since that decides both where the work runs and how the directory is removed later.
 */
#include "src/paths/file_calls_off_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "src/async/offload.hpp"
#include "src/paths/file_access.hpp"

namespace zarn::paths {

std::string file_lane(const std::filesystem::path& path) { return "file " + path.native(); }

std::string private_temp_lane() { return "private temporary directories"; }

boost::asio::awaitable<bool> metadata_readable_off_thread(std::filesystem::path path) {
  // Built before the next line moves `path` away.
  std::string lane = file_lane(path);
  auto read = [path = std::move(path)] { return metadata_readable(path); };
  co_return co_await async::offload_in_lane(std::move(lane), std::move(read));
}

boost::asio::awaitable<PrivateTempDir> private_temp_dir_with_file(std::string prefix, std::string name,
                                                                  std::string content) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const bool pooled = async::find_blocking_pool(executor) != nullptr;
  // The work owns its texts: a stopped task leaves a call that hangs, and the directory it makes
  // after all goes with it.
  auto make = [prefix = std::move(prefix), name = std::move(name), content = std::move(content), pooled] {
    PrivateTempDir dir =
        PrivateTempDir::create(prefix, pooled ? PrivateTempDir::Removal::OwnThread : PrivateTempDir::Removal::Here);
    dir.write_file(name, content);
    return dir;
  };
  // Without a pool the calling thread itself blocks until the file is written.
  if (!pooled) co_return make();
  co_return co_await async::offload_in_lane(private_temp_lane(), std::move(make));
}

}  // namespace zarn::paths
