/*
 * Holds shell templates that report the installed and the newest release, or install one, and
 * print key=value lines. The registry query runs under a time limit and its failure leaves
 * `latest` empty, which the reports show as "unknown". Slots are filled by position, so moving a
 * "{}" means moving its value in workspace_tools.cpp too, and no other "{}" may appear in the
 * text.
 */
#include "src/openclaw/workspace_scripts.hpp"

namespace zarn::openclaw {

// Each "{}" is filled in order by the tool that runs the script; the rest is shell text, sent
// byte for byte (printf, sed and tr read the "\n" and "\r" escapes themselves).

const std::string_view kReleaseInfoScript =
    R"SCRIPT(cache={}; home={}; mkdir -p "$cache" "$home"; installed="$(openclaw --version 2>/dev/null | head -n 1 | tr -d '\r' || true)"; installed_version="$(printf '%s\n' "$installed" | sed -n 's/^OpenClaw \([0-9][0-9A-Za-z._-]*\).*/\1/p; t; s/^\([0-9][0-9A-Za-z._-]*\).*/\1/p' | head -n 1)"; latest="$(HOME="$home" npm_config_cache="$cache" timeout 12s npm view {} version --silent 2>/dev/null | head -n 1 | tr -d '\r' || true)"; printf 'openclaw_cli_version=%s\n' "${installed:-not_installed}"; printf 'openclaw_installed_version=%s\n' "${installed_version:-unknown}"; printf 'openclaw_latest_version=%s\n' "${latest:-unknown}"; if [ -z "$latest" ]; then printf 'openclaw_upgrade_available=unknown\n'; elif [ -z "$installed_version" ] || [ "$installed_version" != "$latest" ]; then printf 'openclaw_upgrade_available=true\n'; else printf 'openclaw_upgrade_available=false\n'; fi)SCRIPT";

// The first two slots lie inside a single-quoted printf format, so their values must hold no
// quote, "%" or backslash. The third takes a whole script as statements of its own and is followed
// by ";", so that script must not end in ";" itself.
const std::string_view kRuntimeInfoScript =
    R"SCRIPT(printf 'openclaw_runtime_protocol={}\nopenclaw_agent_version=0.1.0\ntool_protocol={}\nbackend=podman_rootless\nworkspace=/workspace\n'; {}; printf 'pwd='; pwd; printf 'kernel='; uname -srm; if [ -r /etc/os-release ]; then . /etc/os-release; printf 'os=%s\n' "$PRETTY_NAME"; fi)SCRIPT";

// Under `set -e` a failed npm install ends the script before its report, and the call fails. If
// the registry query gave nothing, "latest" stays as the target and npm resolves the tag itself.
// The package name in "{}@$resolved" is unquoted because it already stands in double quotes, where
// added quotes would become part of the name. The last check compares for equality only:
// installing a release older than the newest reports an upgrade as available.
const std::string_view kUpgradeScript =
    R"SCRIPT(set -eu; target={}; prefix={}; cache={}; home={}; mkdir -p "$prefix" "$cache" "$home"; before="$(openclaw --version 2>/dev/null | head -n 1 | tr -d '\r' || true)"; before_version="$(printf '%s\n' "$before" | sed -n 's/^OpenClaw \([0-9][0-9A-Za-z._-]*\).*/\1/p; t; s/^\([0-9][0-9A-Za-z._-]*\).*/\1/p' | head -n 1)"; latest="$(HOME="$home" npm_config_cache="$cache" timeout 20s npm view {} version --silent 2>/dev/null | head -n 1 | tr -d '\r' || true)"; resolved="$target"; if [ "$target" = "latest" ] && [ -n "$latest" ]; then resolved="$latest"; fi; HOME="$home" npm_config_cache="$cache" npm install --prefix "$prefix" --omit=dev --no-audit --fund=false "{}@$resolved"; after="$(openclaw --version 2>/dev/null | head -n 1 | tr -d '\r' || true)"; after_version="$(printf '%s\n' "$after" | sed -n 's/^OpenClaw \([0-9][0-9A-Za-z._-]*\).*/\1/p; t; s/^\([0-9][0-9A-Za-z._-]*\).*/\1/p' | head -n 1)"; printf 'openclaw_upgrade_target=%s\n' "$target"; printf 'openclaw_resolved_version=%s\n' "$resolved"; printf 'openclaw_previous_version=%s\n' "${before_version:-unknown}"; printf 'openclaw_version_before=%s\n' "${before:-not_installed}"; printf 'openclaw_installed_version=%s\n' "${after_version:-unknown}"; printf 'openclaw_version_after=%s\n' "${after:-unknown}"; printf 'openclaw_latest_version=%s\n' "${latest:-unknown}"; if [ -z "$latest" ]; then printf 'openclaw_upgrade_available=unknown\n'; elif [ -z "$after_version" ] || [ "$after_version" != "$latest" ]; then printf 'openclaw_upgrade_available=true\n'; else printf 'openclaw_upgrade_available=false\n'; fi)SCRIPT";

}  // namespace zarn::openclaw
