// The `Cli` accessors that turn path and control-plane options into the values the agent
// uses. Every file but the session file defaults to a place beside the session file, so one
// --session-file moves the node's whole state.

#include <fmt/format.h>

#include <algorithm>

#include "core/crypto/sha256_pin.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/config/cli.hpp"
#include "src/config/curl_url.hpp"
#include "src/paths/paths.hpp"
#include "zarn/build_info.hpp"

namespace zarn::config {
namespace {

std::filesystem::path explicit_or_beside_session(const Cli& cli, const std::optional<std::string>& option,
                                                 std::string_view extension) {
  if (option) return paths::expand_path(*option);
  return paths::with_extension(cli.session_path(), extension);
}

// The trimmed, non-empty entries of a comma/semicolon-separated list.
std::vector<std::string_view> list_entries(std::string_view row) {
  std::vector<std::string_view> entries;
  for (const auto piece : text::split_any(row, ",;")) {
    const auto entry = text::trim(piece);
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

void append_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

std::filesystem::path Cli::session_path() const {
  return session_file ? paths::expand_path(*session_file) : paths::default_session_path();
}

std::filesystem::path Cli::status_path() const {
  return explicit_or_beside_session(*this, status_file, "status.json");
}

std::filesystem::path Cli::enrollment_key_path() const {
  return explicit_or_beside_session(*this, enrollment_key_file, "enrollment-key");
}

std::filesystem::path Cli::installation_id_path() const {
  return explicit_or_beside_session(*this, installation_id_file, "installation-id");
}

std::filesystem::path Cli::model_cache_root_path() const {
  if (model_cache_root) return paths::expand_path(*model_cache_root);
  return paths::parent_dir(session_path()).value_or(".") / "model-cache";
}

bool Cli::managed_models_enabled() const { return managed_models || text::trim(model_sources).empty(); }

std::filesystem::path Cli::default_rust_audit_work_root_path() const {
  return paths::parent_dir(session_path()).value_or(".") / "rust-audit";
}

std::string Cli::resolved_control_plane_base_url_spec() const {
  const auto row = text::trim(api_base_url);
  return row.empty() ? std::string(build_info::kDefaultControlPlaneUrl) : std::string(row);
}

std::vector<std::string> Cli::control_plane_base_urls() const {
  const std::string row = resolved_control_plane_base_url_spec();
  std::vector<std::string> urls;
  const auto entries = list_entries(row);
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const std::string_view entry = entries[position];
    std::string_view url = entry;
    while (url.ends_with('/')) url.remove_suffix(1);
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      // An entry without "://" but with an "@" is what a "," or ";" in a password leaves of a
      // URL: its text up to the last "@" may be the rest of the password.
      const std::size_t at = entry.rfind('@');
      const std::string shown = entry.find("://") == std::string_view::npos && at != std::string_view::npos
                                    ? "[redacted]" + std::string(entry.substr(at))
                                    : text::mask_url_credentials(entry);
      throw Error(fmt::format("control plane URL must start with http:// or https://: {}", shown));
    }
    // Refused here, libcurl's error would name the URL in every failed request; a password
    // with a "/" or a blank in it is where such URLs come from, so the URL is not repeated.
    if (const auto parsed = parse_curl_url(url); !parsed.url) {
      throw Error(fmt::format("control plane URL {} of the list is not a valid URL: {} (the URL is not shown, since it "
                              "may hold a password)",
                              position + 1, parsed.refusal));
    }
    append_unique(urls, std::string(url));
  }
  if (urls.empty()) throw Error("configure at least one control plane URL");
  return urls;
}

std::optional<std::vector<std::string>> Cli::api_certificate_pins() const {
  if (!api_cert_sha256_pins || text::trim(*api_cert_sha256_pins).empty()) return std::nullopt;
  std::vector<std::string> pins;
  for (const auto entry : list_entries(*api_cert_sha256_pins)) {
    append_unique(pins, with_context(fmt::format("invalid control plane certificate SHA-256 pin '{}'", entry),
                                     [&] { return crypto::normalize_sha256_pin(entry); }));
  }
  if (pins.empty()) throw Error("configure at least one control plane certificate SHA-256 pin");
  return pins;
}

}  // namespace zarn::config
