#pragma once
// File calls for tasks on an I/O thread. Each runs on the blocking pool in the lane of its path
// (async::offload_in_lane): a path on a mount that stopped answering holds one blocking thread
// however often it is asked for, and each caller only until its stop.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

namespace zarn::paths {

// The lane of the file calls on `path`.
std::string file_lane(const std::filesystem::path& path);

// metadata_readable (file_access.hpp), off the I/O thread.
boost::asio::awaitable<bool> metadata_readable_off_thread(std::filesystem::path path);

}  // namespace zarn::paths
