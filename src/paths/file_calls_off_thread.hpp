#pragma once
// File calls for tasks on an I/O thread. Each runs on the blocking pool in the lane of its path
// (async::offload_in_lane): a path on a mount that stopped answering holds one blocking thread
// however often it is asked for, and each caller only until its stop.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "src/paths/private_temp.hpp"

namespace zarn::paths {

// The lane of the file calls on `path`.
std::string file_lane(const std::filesystem::path& path);
// The lane of the private temporary directories, which all lie in the one temporary folder.
std::string private_temp_lane();

// metadata_readable (file_access.hpp), off the I/O thread.
boost::asio::awaitable<bool> metadata_readable_off_thread(std::filesystem::path path);

// A new PrivateTempDir (private_temp.hpp) "{prefix}XXXXXX" holding the file `name` with `content`
// (PrivateTempDir::write_file), made in private_temp_lane() and removed on a
// thread of its own once its owner lets go; on an io_context without a blocking pool, made here
// and removed by its owner. Throws the errors of the directory and the file.
boost::asio::awaitable<PrivateTempDir> private_temp_dir_with_file(std::string prefix, std::string name,
                                                                  std::string content);

}  // namespace zarn::paths
