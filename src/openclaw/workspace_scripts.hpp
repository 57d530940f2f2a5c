#pragma once
// The shell scripts that the workspace tools run in the container to report on and install
// the workspace-local OpenClaw command-line tool, with "{}" where a value goes (see
// workspace_tools.cpp for what fills each).

#include <string_view>

namespace zarn::openclaw {

// Release report: the npm cache, the home directory and the package name, all quoted. Prints
// openclaw_cli_version, openclaw_installed_version, openclaw_latest_version and
// openclaw_upgrade_available lines; the registry query is limited to 12 s.
extern const std::string_view kReleaseInfoScript;
// Runtime report: the runtime protocol, the tool protocol and the release report (unquoted).
extern const std::string_view kRuntimeInfoScript;
// Upgrade: the version, the install prefix, the npm cache, the home directory and the package
// name (all quoted), then the package name unquoted; the registry query is limited to 20 s.
extern const std::string_view kUpgradeScript;

}  // namespace zarn::openclaw
