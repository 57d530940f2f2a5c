/*
 * Stores each content as a blob named by its SHA-256, so equal contents share one, and links to it
 * from a revision's snapshot folder.
 */
#include "tests/support/hub_cache.hpp"

#include "core/crypto/digest.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::test_support {

std::filesystem::path write_hub_snapshot(const std::filesystem::path& hub_root, std::string_view repository,
                                         std::string_view revision, const std::map<std::string, std::string>& files) {
  std::string folder = "models--";
  // Each slash becomes two dashes: "org/model" gives "models--org--model".
  for (const char c : repository) folder += c == '/' ? std::string("--") : std::string(1, c);
  const std::filesystem::path repo_dir = hub_root / folder;
  const std::filesystem::path snapshot = repo_dir / "snapshots" / std::string(revision);
  std::filesystem::create_directories(snapshot);
  for (const auto& [name, content] : files) {
    const std::filesystem::path blob = repo_dir / "blobs" / crypto::sha256_hex(content);
    write_file(blob, content);
    const std::filesystem::path link = snapshot / name;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::remove(link);  // a download run again replaces its links
    // The target is relative to the link's own folder, so depth counts: "b.txt" points to
    // "../../blobs/HASH", "a/b.txt" to "../../../blobs/HASH".
    std::filesystem::create_symlink(blob.lexically_relative(link.parent_path()), link);
  }
  return snapshot;
}

}  // namespace zarn::test_support
