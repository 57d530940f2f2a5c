// libFuzzer target for the audit's archive intake. Half of the inputs are read as raw archives;
// the other half describe entries (any type byte, names, size fields that disagree with the
// content, pax and long-name records, a cut or a flipped byte) that are assembled into archives
// with valid checksums, so that the fuzzer gets past the header checks. Whatever the archive,
// the intake must either refuse it or leave only what the policy allows: plain files and
// directories under the root, allowed paths, no set-ID or sticky bits, within the size limit.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error/error.hpp"
#include "src/rust_audit/archive_intake.hpp"
#include "src/rust_audit/patch_paths.hpp"
#include "src/rust_audit/tar_reader.hpp"
#include "tests/support/tar_builder.hpp"

namespace fs = std::filesystem;
using namespace zarn;

namespace {

constexpr rust_audit::ArchiveLimits kLimits{16, 64 * 1024};

const fs::path& root() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "zarn-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return path;
}

std::string build_archive(FuzzedDataProvider& input) {
  test_support::TarBuilder builder;
  const int entries = input.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < entries && input.remaining_bytes() > 0; ++i) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        builder.pax({{input.PickValueInArray({"path", "size", "mtime"}), input.ConsumeRandomLengthString(40)}});
        break;
      case 1:
        builder.long_name(input.ConsumeRandomLengthString(200));
        break;
      default: {
        test_support::TarHeader header;
        header.name = input.ConsumeRandomLengthString(100);
        header.type = input.PickValueInArray({'0', '0', '5', '\0', '1', '2', 'L', 'x', 'g', 'S', 'K', '7'});
        header.mode = input.ConsumeIntegral<std::uint16_t>() & 07777;
        if (input.ConsumeBool()) header.size = input.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
        header.base256_size = input.ConsumeBool();
        header.prefix = input.ConsumeBool() ? input.ConsumeRandomLengthString(30) : "";
        header.format = input.PickValueInArray(
            {test_support::TarFormat::Ustar, test_support::TarFormat::Gnu, test_support::TarFormat::V7});
        builder.add(header, input.ConsumeRandomLengthString(2048));
      }
    }
  }
  std::string bytes = builder.bytes();
  if (input.ConsumeBool() && !bytes.empty()) {
    const auto at = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
    if (input.ConsumeBool()) {
      bytes.resize(at);
    } else {
      bytes[at] = static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
    }
  }
  return bytes;
}

[[noreturn]] void fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "%s: %s\n", what, path.c_str());
  __builtin_trap();
}

// What the intake left behind obeys the policy.
void check_tree() {
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root()).string();
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) fail("cannot stat", it->path());
    if ((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) fail("set-ID or sticky bit", it->path());
    if (S_ISREG(info.st_mode)) {
      total += static_cast<std::uintmax_t>(info.st_size);
    } else if (!S_ISDIR(info.st_mode)) {
      fail("neither file nor directory", it->path());
    }
    // File-name rules hold for files; a directory made as the parent of a file (a "config/.env/"
    // holding "a.rs") only has to avoid the denied directory names.
    const std::string checked = S_ISDIR(info.st_mode) ? relative + "/a.rs" : relative;
    if (!rust_audit::rust_patch_path_is_allowed(checked)) fail("path the policy denies", it->path());
  }
  if (total > kLimits.max_expanded_bytes) fail("more bytes than the limit", root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string archive =
      input.ConsumeBool() ? build_archive(input) : input.ConsumeRemainingBytesAsString();

  // Every entry the reader gives lies inside the archive.
  try {
    rust_audit::TarReader reader(archive);
    while (const auto entry = reader.next()) {
      if (entry->content.size() != entry->size) __builtin_trap();
      if (entry->content.data() < archive.data() ||
          entry->content.data() + entry->content.size() > archive.data() + archive.size()) {
        __builtin_trap();
      }
    }
  } catch (const Error&) {
  }

  try {
    rust_audit::unpack_rust_audit_tar(archive, root(), kLimits);
  } catch (const Error&) {
  }
  check_tree();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path(), ec);
  return 0;
}
