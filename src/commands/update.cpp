/*
 * Runs a downloaded installer script only after its detached signature verifies.
 * run_update_command settles the public key first, fetches the script into a private temporary
 * directory, reads it back, has verify_installer fetch and check the signature, and then hands the
 * file to bash. A failing step throws, which skips the later steps and removes the directory.
 * checked_download_base_url brings a base location into the form run_update_command builds on,
 * with no trailing slash.
 */
#include "src/commands/update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/crypto/ed25519_key.hpp"
#include "core/encoding/base64.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/commands/commands.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/config/curl_url.hpp"
#include "src/config/environment.hpp"
#include "src/config/process.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/os_error.hpp"
#include "zarn/build_info.hpp"

namespace zarn::commands {
namespace {

namespace urls = boost::urls;

// Context put both on a key that cannot be determined and on a signature that fails, so the two
// share one headline.
constexpr std::string_view kUnverified = "installer script could not be verified";
constexpr std::string_view kKeyVariable = "ZARN_UPDATE_PUBLIC_KEY";

// Whether curl, which fetches the script, reaches a host of this machine: the host as curl's own
// parser reads the URL, since a parser that ends the host elsewhere ("http://127.0.0.1.evil.test/"
// read as 127.0.0.1) would pass a download from another machine.
bool fetches_from_this_machine(std::string_view url) {
  const auto parsed = config::parse_curl_url(url);
  return parsed.url && config::is_loopback_host(parsed.url->host);
}

// The key text and where it came from: the environment, else the agent env file, else the build.
std::optional<std::pair<std::string, std::string>> configured_update_key() {
  const auto& env = config::Environment::process();
  if (const auto value = env.text(kKeyVariable); value && !text::trim(*value).empty()) {
    return std::pair{std::string(text::trim(*value)), std::string(kKeyVariable)};
  }
  const std::filesystem::path env_file = config::agent_env_file_path(env);
  // Once the path passes this test, a malformed line in the file throws and ends the search; it
  // does not fall back to the built-in key.
  if (paths::metadata_readable(env_file)) {
    if (auto value = config::env_file_value(config::read_agent_env_file(env_file), kKeyVariable)) {
      return std::pair{std::move(*value), fmt::format("{} in {}", kKeyVariable, env_file.string())};
    }
  }
  const std::string_view built_in = build_info::kUpdatePublicKey;
  if (!text::trim(built_in).empty()) return std::pair{std::string(text::trim(built_in)), std::string("the built-in update key")};
  return std::nullopt;
}

crypto::Ed25519PublicKey update_public_key() {
  const auto configured = configured_update_key();
  if (!configured) throw Error(fmt::format("no update public key is configured; set {}", kKeyVariable));
  const auto& [key_text, origin] = *configured;
  std::vector<std::uint8_t> bytes;
  try {
    // Text that does not decode leaves bytes empty, so the length test below refuses it together
    // with keys of the wrong length; 32 bytes are 44 base64 characters with padding.
    bytes = encoding::decode_base64(key_text);
  } catch (const std::exception&) {
  }
  crypto::Ed25519PublicKey key{};
  if (bytes.size() != key.size()) throw Error(fmt::format("{} is not the base64 text of a 32-byte Ed25519 public key", origin));
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A directory only this user can enter, removed with everything in it on every way out.
class PrivateTempDir {
 public:
  PrivateTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-agent-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs a mutable buffer, and it
    // creates the directory with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) paths::throw_errno("failed to create a private temporary directory");
    path_ = std::move(pattern);
  }
  ~PrivateTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  // A new empty file in the directory, mode 0600 whatever the umask, for curl to fill.
  std::filesystem::path private_file(std::string_view name) const {
    const std::filesystem::path path = path_ / name;
    // O_EXCL makes a name usable once per directory. The umask narrows the mode given to open:
    // 0277 would turn 0600 into 0400, which curl could not open for writing, hence the fchmod.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) paths::throw_errno(fmt::format("failed to create {}", path.string()));
    ::close(fd);
    return path;
  }

 private:
  std::filesystem::path path_;
};

// Runs one program of the update with the operator's terminal; its exit status.
async::ExitStatus run_update_program(const std::vector<std::string>& argv) {
  // A program that ran and failed is no exception here: its status goes back to the caller, which
  // must test it.
  return with_context("failed to run zarn-agent update installer", [&] { return config::run_with_inherited_stdio(argv); });
}

// Fetches `url` into `file` with curl: an HTTP error status fails, redirects are followed but
// only to https, errors are shown without a progress display.
async::ExitStatus fetch(const std::string& url, const std::filesystem::path& file) {
  // The leading "=" replaces curl's list of allowed protocols instead of adding to it. Plain http
  // and file serve the local locations that checked_download_base_url admits.
  return run_update_program({"curl", "--fail", "--location", "--silent", "--show-error", "--proto", "=https,http,file",
                             "--proto-redir", "=https", "--output", file.string(), url});
}

void verify_installer(const std::string& script, const std::string& signature_url, const std::filesystem::path& signature_file,
                      const crypto::Ed25519PublicKey& key) {
  if (const auto status = fetch(signature_url, signature_file); !status.success()) {
    throw Error(fmt::format("failed to fetch the signature {}: curl ended with {}", signature_url, status.to_string()));
  }
  std::vector<std::uint8_t> bytes;
  try {
    // The signature text may end in a newline, which trimming drops. A file that cannot be read or
    // decoded leaves bytes empty and fails the length test.
    bytes = encoding::decode_base64(text::trim(paths::read_file(signature_file)));
  } catch (const std::exception&) {
  }
  crypto::Ed25519Signature signature{};
  if (bytes.size() != signature.size()) {
    throw Error(fmt::format("{} is not the base64 text of a 64-byte Ed25519 signature", signature_url));
  }
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  // The signature covers the script's exact bytes, so script must arrive here untrimmed and
  // unconverted.
  if (!crypto::ed25519_verify(key, script, signature)) {
    throw Error(fmt::format("the signature {} does not match the installer script under the update public key", signature_url));
  }
}

}  // namespace

std::string checked_download_base_url(std::string_view given) {
  std::string_view text = text::trim(given);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) throw Error("download base URL must not be empty");
  const auto parsed = urls::parse_uri(text);
  if (!parsed) {
    throw Error::wrap(std::make_exception_ptr(Error(parsed.error().message())), "download base URL must be a valid absolute URL");
  }
  const urls::url_view& url = *parsed;
  // The script name is appended as text, so after a query such as "?v=1" it would become part of
  // the query value instead of the path.
  if (url.has_query() || url.has_fragment()) throw Error("download base URL must not include query strings or fragments");
  const urls::scheme scheme = url.scheme_id();
  const bool web = scheme == urls::scheme::https || scheme == urls::scheme::http;
  if (web && (!url.encoded_user().empty() || url.has_password())) throw Error("download base URL must not include credentials");
  // http beyond this machine is refused here, so the scheme test below lets http through only for
  // loopback.
  if (scheme == urls::scheme::http && !fetches_from_this_machine(text)) {
    throw Error("download base URL must use https; http is only allowed for localhost");
  }
  if (scheme != urls::scheme::https && scheme != urls::scheme::http && scheme != urls::scheme::file) {
    throw Error("download base URL must start with https://, file://, or localhost http://");
  }
  return std::string(text);
}

void run_update_command(const UpdateCommand& command) {
  const std::string script_url = command.download_base_url + "/install.sh";
  const std::string banner = fmt::format("Updating zarn-agent from {}\n", script_url);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // The child programs write to the same terminal directly; without the flush the banner could
  // appear after their output.
  std::fflush(stdout);

  // Looked up before anything is fetched, so a missing or malformed key costs no download.
  const crypto::Ed25519PublicKey key = with_context(std::string(kUnverified), [] { return update_public_key(); });
  const PrivateTempDir directory;
  const std::filesystem::path script_file = directory.private_file("install.sh");
  if (const auto status = fetch(script_url, script_file); !status.success()) {
    throw Error(fmt::format("zarn-agent update failed with {}", status.to_string()));
  }
  // The bytes verified here are the file bash runs: it lies in a directory only this user enters.
  const std::string script = with_context(fmt::format("failed to read {}", script_file.string()),
                                          [&] { return paths::read_file(script_file); });
  // Must stay ahead of the bash call: it returns only when the signature matches and throws
  // otherwise.
  with_context(std::string(kUnverified),
               [&] { verify_installer(script, script_url + ".sig", directory.private_file("install.sh.sig"), key); });

  std::vector<std::string> argv{"bash", script_file.string()};
  // The remaining arguments follow the script path, so the script sees them as $1, $2 and so on.
  argv.insert(argv.end(), command.remaining.begin(), command.remaining.end());
  if (const auto status = run_update_program(argv); !status.success()) {
    throw Error(fmt::format("zarn-agent update failed with {}", status.to_string()));
  }
}

}  // namespace zarn::commands
