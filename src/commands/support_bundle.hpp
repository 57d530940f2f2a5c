#pragma once
// The support bundle: a tar archive that only its owner can read, holding the doctor payload,
// the service status, the session file without its secret and the agent environment file with
// its secret values masked. Nothing is sent anywhere; the operator hands the file over.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/text/text.hpp"
#include "src/config/cli.hpp"

namespace zarn::commands {

// "zarn-agent-support-{UTC time as %Y%m%dT%H%M%SZ}.tar" beside the status file (in the agent's
// configuration directory when the status path has no directory part).
std::filesystem::path default_support_bundle_path(const config::Cli& cli);

// Opens `path` for writing without following a link there: created with mode 0600, or when a
// regular file is already there set to 0600 and emptied. Returns the descriptor. Throws `Error`
// over the system's text (a link at `path` fails, as does anything but a regular file).
int create_private_output_file(const std::filesystem::path& path);

// Whether an agent env key names a secret, compared in ASCII upper case: "TOKEN", a key ending
// in "_TOKEN" or "_KEY", or holding "_TOKEN_", "PASSWORD", "PASSWD", "SECRET", "APIKEY" or
// "CREDENTIAL".
bool is_secret_env_key(std::string_view key);

// What masks a text or a setting's value as it stands, before it is quoted or escaped.
using TextMask = std::function<std::string(std::string_view)>;

// The redacted copy of an agent env file's `content` read from `path`: a heading line, then
// every line with CRLF ends made LF, secret values replaced by "[redacted]" (keeping the key and
// an "export " prefix). `mask` takes every other value as the agent reads it, its quotes undone
// (a value it changes is written back quoted as the env file's writer quotes), and the text of
// comments and of lines without "=".
std::string redact_agent_env_text(std::string_view content, const std::filesystem::path& path,
                                  const TextMask& mask = text::mask_url_credentials);

// {"exists", "node_id", "node_secret": "[redacted]", "path"} for the session file at `path`, or
// {"exists": false, "path"} when there is none. Throws "failed to read session file {}" or
// "failed to parse session file {}". Never changes the file.
nlohmann::json redacted_session_summary(const std::filesystem::path& path);

// The redacted agent env file at `path`, else at ZARN_AGENT_ENV_FILE, else the default path;
// none when there is no file there. Throws "failed to read agent env file {}".
std::optional<std::string> redacted_agent_env_file(const std::optional<std::filesystem::path>& path,
                                                   const TextMask& mask = text::mask_url_credentials);

}  // namespace zarn::commands
