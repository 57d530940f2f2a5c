/*
 * Streams named byte strings into a tar archive through libarchive and owns the descriptor they go
 * to. The constructor opens the archive on that descriptor, append adds one whole entry per call,
 * and finish ends the archive and reports a failure to do so. The constructor's failure path,
 * finish and the destructor share close, which clears both handles so that a repeated call does
 * nothing.
 */
#include "src/commands/tar_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/error/error.hpp"

namespace zarn::commands {
namespace {

std::string archive_message(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown libarchive error";
}

// Whole seconds since 1970; 0 for a clock that reads earlier.
std::int64_t modification_time() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? seconds : 0;
}

}  // namespace

TarWriter::TarWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
  archive_ = archive_write_new();
  if (archive_ == nullptr || archive_write_set_format_gnutar(archive_) != ARCHIVE_OK ||
      archive_write_add_filter_none(archive_) != ARCHIVE_OK || archive_write_open_fd(archive_, fd_) != ARCHIVE_OK) {
    const std::string message = archive_ != nullptr ? archive_message(archive_) : "out of memory";
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // released here.
    close();
    throw Error(fmt::format("failed to start support bundle {}: {}", path_.string(), message));
  }
}

TarWriter::~TarWriter() { close(); }

void TarWriter::close() noexcept {
  if (archive_ != nullptr) {
    archive_write_close(archive_);
    archive_write_free(archive_);
    archive_ = nullptr;
  }
  // archive_write_open_fd leaves the descriptor open when the archive is closed, so it is closed
  // here, after libarchive's last write.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TarWriter::append(std::string_view name, std::string_view bytes) {
  const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  if (!entry) throw Error(fmt::format("failed to append {} to support bundle", name));
  archive_entry_copy_pathname(entry.get(), std::string(name).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  // The size goes into the tar header, ahead of the data, so it must be set before the header is
  // written.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_mtime(entry.get(), modification_time(), 0);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK ||
      archive_write_data(archive_, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())) {
    throw Error::wrap(std::make_exception_ptr(Error(archive_message(archive_))),
                      fmt::format("failed to append {} to support bundle", name));
  }
}

void TarWriter::finish() {
  if (archive_write_close(archive_) != ARCHIVE_OK) {
    // The text belongs to the archive that close frees, so it is copied first.
    const std::string message = archive_message(archive_);
    close();
    throw Error::wrap(std::make_exception_ptr(Error(message)), fmt::format("failed to finish support bundle {}", path_.string()));
  }
  close();
}

}  // namespace zarn::commands
