#pragma once
// `update` (also spelled `upgrade`): replaces the installed agent by running the installer
// script published under a download location, once the script's detached Ed25519 signature
// verifies under the update public key.

#include <string>
#include <string_view>

namespace zarn::commands {

// `text` trimmed and without trailing "/", when it is a usable download location: https, file,
// or http to the loopback host only, with no query, fragment or credentials. Throws `Error`
// naming the first rule it breaks.
std::string checked_download_base_url(std::string_view text);

}  // namespace zarn::commands
