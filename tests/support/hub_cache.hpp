#pragma once
// A Hugging Face hub cache filled the way the download tools fill it: each file's content once
// in "blobs", and the snapshot folder of a revision holding relative links into the blobs.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zarn::test_support {

// Writes `files` (path inside the snapshot -> content) as snapshot `revision` of `repository`
// under `hub_root`; returns the snapshot folder.
std::filesystem::path write_hub_snapshot(const std::filesystem::path& hub_root, std::string_view repository,
                                         std::string_view revision, const std::map<std::string, std::string>& files);

}  // namespace zarn::test_support
