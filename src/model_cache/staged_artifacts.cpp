#include "src/model_cache/staged_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/crypto/sha256_pin.hpp"
#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/model_cache/hugging_face_cache.hpp"
#include "src/model_cache/managed_names.hpp"
#include "src/paths/file_sync.hpp"
#include "src/paths/file_tree.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"

namespace zarn::model_cache {
namespace fs = std::filesystem;
namespace {

using paths::path_text;

// Models are far larger than memory: they are hashed a piece at a time.
constexpr std::size_t kHashChunkBytes = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool exists_following_links(const fs::path& path) {
  struct stat metadata {};
  return ::stat(path.c_str(), &metadata) == 0;
}

// The entry at `path` itself, links not followed: whether there is one, and whether it is a
// directory.
struct EntryAt {
  bool present = false;
  bool directory = false;
};

EntryAt entry_at(const fs::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return {};
  return {true, S_ISDIR(metadata.st_mode)};
}

// Removes the entry at `path`, a directory with everything in it (links inside are removed,
// never followed).
void remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) paths::throw_os_error(fmt::format("failed to remove staged model directory {}", path_text(path)), error);
}

// Flushes the directory entries of `directory` to storage; `context` names a failure.
void sync_entries(const fs::path& directory, const std::string& context) {
  if (const std::error_code failure = paths::sync_to_storage(directory)) paths::throw_os_error(context, failure);
}

// Moves the entry at `path` to its retired name in one rename (a stale one there removed
// first), so that a removal cut short leaves nothing at `path` for the next start to load as
// staged; `context` names a failure.
fs::path retire(const fs::path& path, const std::string& context) {
  const fs::path retired = retired_artifact_path(path);
  if (entry_at(retired).present) remove_tree(retired);
  if (::rename(path.c_str(), retired.c_str()) != 0) paths::throw_errno(context);
  return retired;
}

// What remove_staged_artifact_path does, once the path is known to lie inside the cache. A link
// to a directory is an entry like a file: the link goes, never what it points to.
void remove_artifact(const fs::path& path) {
  if (entry_at(path).directory) {
    const std::string context = fmt::format("failed to remove staged model directory {}", path_text(path));
    const fs::path retired = retire(path, context);
    // The rename reaches the disk before any removal inside, whatever the file system's order.
    sync_entries(path.parent_path(), context);
    remove_tree(retired);
  } else if (is_directory_following_links(path)) {
    remove_tree(path);
  } else if (::unlink(path.c_str()) != 0) {
    paths::throw_errno(fmt::format("failed to remove staged model {}", path_text(path)));
  }
}

// Gives the checked copy at `partial` the name `destination`, flushed to storage first and the
// name after. A file replaces a file there in one rename, so the earlier copy serves until that
// moment; a directory at either end cannot be renamed over, so what stands at `destination` is
// retired first and removed once the copy has its name. A failure after the rename is returned,
// not thrown: the copy has its name then.
PlacedArtifact put_in_place(const fs::path& partial, const fs::path& destination) {
  paths::sync_tree_to_storage(partial);
  const std::string context = fmt::format("failed to finalize staged model at {}", path_text(destination));
  const EntryAt earlier = entry_at(destination);
  const bool aside = earlier.present && (earlier.directory || entry_at(partial).directory);
  const std::optional<fs::path> retired = aside ? std::optional(retire(destination, context)) : std::nullopt;
  if (::rename(partial.c_str(), destination.c_str()) != 0) paths::throw_errno(context);
  PlacedArtifact placed{.replaced = earlier.present};
  try {
    sync_entries(destination.parent_path(), context);
  } catch (...) {
    placed.after_placing = std::current_exception();
  }
  try {
    if (retired) remove_tree(*retired);
  } catch (...) {
    if (!placed.after_placing) placed.after_placing = std::current_exception();
  }
  return placed;
}

using VisitedDirectories = std::set<std::pair<dev_t, ino_t>>;

std::uint64_t size_walk(const fs::path& path, VisitedDirectories& visited) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) paths::throw_errno(fmt::format("failed to inspect {}", path_text(path)));
  if (S_ISREG(metadata.st_mode)) return static_cast<std::uint64_t>(metadata.st_size);
  // A directory reached again through a link is counted once, so a link cycle ends here.
  if (S_ISDIR(metadata.st_mode) && !visited.emplace(metadata.st_dev, metadata.st_ino).second) return 0;
  std::error_code error;
  fs::directory_iterator entries(path, error);
  if (error) paths::throw_os_error(fmt::format("failed to read {}", path_text(path)), error);
  std::uint64_t total = 0;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    total = saturating_add(total, size_walk(entries->path(), visited));
  }
  if (error) paths::throw_os_error(fmt::format("failed to inspect {}", path_text(path)), error);
  return total;
}

// Feeds the file's content to `hasher`; `context` names a failure to open or read it.
void hash_file_content(crypto::Sha256Hasher& hasher, const fs::path& path, const std::string& context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) paths::throw_errno(context);
  std::vector<char> buffer(kHashChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      paths::throw_os_error(context, std::error_code(saved, std::generic_category()));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

// A copy that fails its digest check (or cannot be read) is removed before the failure is
// thrown; a removal that fails too is thrown over the check's error chain.
void verify_or_remove(const fs::path& path, std::string_view expected) {
  try {
    verify_staged_artifact_sha256(path, expected);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      remove_tree(path);
    } catch (...) {
      throw Error::wrap(std::current_exception(), format_error_chain(failure));
    }
    std::rethrow_exception(failure);
  }
}

}  // namespace

fs::path partial_copy_path(const fs::path& destination) { return paths::with_extension(destination, "partial"); }

fs::path retired_artifact_path(const fs::path& path) {
  return path.parent_path() / (path.filename().native() + ".removing.partial");
}

PlacedArtifact stage_artifact_path(const fs::path& cache_root, const fs::path& source, const fs::path& destination,
                                   const std::optional<std::string>& expected_sha256) {
  const fs::path partial = partial_copy_path(destination);
  ensure_inside_cache_root(cache_root, destination);
  ensure_inside_cache_root(cache_root, partial);
  // Such a copy would be its own partial copy, or look like one to the next start.
  if (destination.extension() == ".partial") {
    throw Error(fmt::format("staged artifact name {} is reserved for copies in progress",
                            path_text(destination.filename())));
  }
  if (entry_at(partial).present) remove_tree(partial);
  if (is_directory_following_links(source)) {
    paths::copy_dir_all(source, partial);
  } else {
    std::error_code error;
    fs::copy_file(source, partial, error);
    if (error) {
      paths::throw_os_error(
          fmt::format("failed to copy staged model from {} to {}", path_text(source), path_text(partial)), error);
    }
  }
  if (expected_sha256) verify_or_remove(partial, *expected_sha256);
  return put_in_place(partial, destination);
}

void remove_staged_artifact_path(const fs::path& cache_root, const fs::path& path) {
  ensure_inside_cache_root(cache_root, path);
  remove_artifact(path);
}

std::uint64_t staged_path_size_bytes(const fs::path& path) {
  VisitedDirectories visited;
  return size_walk(path, visited);
}

void ensure_staged_artifact_filename(const fs::path& source, std::string_view expected) {
  const std::optional<fs::path> relative = normalize_artifact_filename(expected);
  if (!relative) return;
  std::error_code error;
  if (fs::is_regular_file(source, error)) {
    // The source's last components must be those of the expected path ("." parts count for nothing).
    std::vector<fs::path> wanted;
    for (const fs::path& part : *relative) {
      if (part != "." && !part.empty()) wanted.push_back(part);
    }
    const std::vector<fs::path> parts(source.begin(), source.end());
    const bool matches = wanted.size() <= parts.size() && std::equal(wanted.rbegin(), wanted.rend(), parts.rbegin());
    if (!matches) {
      const fs::path name = source.filename();
      throw Error(fmt::format("staged artifact filename mismatch: expected '{}', got '{}'", path_text(*relative),
                              json::utf8::is_valid(name.native()) ? name.native() : std::string()));
    }
    return;
  }
  if (!exists_following_links(source / *relative)) {
    throw Error(fmt::format("staged artifact directory {} did not contain expected file '{}'", path_text(source),
                            path_text(*relative)));
  }
}

std::string staged_artifact_sha256(const fs::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) paths::throw_errno(fmt::format("failed to inspect {}", path_text(path)));
  crypto::Sha256Hasher hasher;
  if (S_ISREG(metadata.st_mode)) {
    hash_file_content(hasher, path, fmt::format("failed to read staged artifact {}", path_text(path)));
    return crypto::to_hex(hasher.finish());
  }
  std::vector<paths::CollectedFile> files;
  paths::collect_files_recursive(path, path, files);
  std::ranges::sort(files, {}, &paths::CollectedFile::first);
  for (const auto& [relative, full] : files) {
    hasher.update(relative);
    hasher.update(std::string_view("\0", 1));
    hash_file_content(hasher, full, fmt::format("failed to read staged artifact file {}", path_text(full)));
    hasher.update(std::string_view("\0", 1));
  }
  return crypto::to_hex(hasher.finish());
}

void verify_staged_artifact_sha256(const fs::path& path, std::string_view expected) {
  const std::string wanted = with_context(fmt::format("invalid staged artifact sha256 '{}'", expected),
                                          [&] { return crypto::normalize_sha256_pin(expected); });
  const std::string actual = staged_artifact_sha256(path);
  if (actual != wanted) throw Error(fmt::format("staged artifact sha256 mismatch: expected {}, got {}", wanted, actual));
}

}  // namespace zarn::model_cache
