#pragma once
// Files of the host replaced for one thread: `body` runs on a thread of its own in a private
// mount namespace where each given file is bind-mounted over its target (a private /etc/hosts
// or /etc/resolv.conf). That thread and every process it starts see the replacements; the rest
// of the host, this test process's other threads included, does not.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::test_support {

// (replacement, target) pairs.
using FileMounts = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// Why the namespace could not be set up (no privilege, no namespaces), or none once `body` ran.
std::optional<std::string> run_with_private_files(const FileMounts& mounts, const std::function<void()>& body);

}  // namespace zarn::test_support
