/*
 * Turns command-line settings into the HTTP client and endpoint pool for control-plane traffic,
 * and checks that base URLs suit the node secret and the certificate pins. The client gets its TLS
 * mode, trust anchors and timeout here; the pool gets its failure delays and HTTPS requirement.
 * Neither builder runs the URL policy check, so the caller has to run it as a separate step.
 */
#include "src/control_plane/transport.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/time.hpp"
#include "src/config/curl_url.hpp"
#include "src/config/logging.hpp"
#include "src/paths/paths.hpp"

namespace zarn::control_plane {

namespace {

constexpr const char* kPinsWithInsecure =
    "ZARN_API_CERT_SHA256_PINS cannot be combined with ZARN_API_INSECURE_SKIP_VERIFY";

}  // namespace

bool node_secret_may_travel_to(std::string_view url) {
  // The host is the one libcurl will connect to: a parser of our own could end the host
  // elsewhere (at "127.0.0.1" of "http://127.0.0.1.evil.test/") and let the secret leave.
  const auto parsed = config::parse_curl_url(url);
  // A URL that does not parse or has no host is refused, not passed on.
  if (!parsed.url || parsed.url->host.empty()) return false;
  return parsed.url->scheme == "https" || (parsed.url->scheme == "http" && config::is_loopback_host(parsed.url->host));
}

void validate_control_plane_transport_policy(const config::Cli& cli, const std::vector<std::string>& base_urls,
                                             const std::optional<std::vector<std::string>>& pins) {
  // The presence of the option counts, not its length: an empty pin list still demands HTTPS
  // everywhere, loopback included.
  if (pins) {
    if (cli.api_insecure_skip_verify) throw Error(kPinsWithInsecure);
    std::vector<std::string> plain;
    // Offending URLs are gathered first, so one error names them all.
    std::copy_if(base_urls.begin(), base_urls.end(), std::back_inserter(plain),
                 [](const std::string& url) { return !url.starts_with("https://"); });
    for (auto& url : plain) url = text::mask_url_credentials(url);
    if (!plain.empty()) {
      throw Error(fmt::format("ZARN_API_CERT_SHA256_PINS requires HTTPS control plane URLs; found non-HTTPS origin(s): {}",
                              fmt::join(plain, ", ")));
    }
  }
  // Every signed request carries the node secret in a header; in the clear it may only go to
  // this machine.
  for (const auto& url : base_urls) {
    // Runs with or without pins and stops at the first refused URL.
    if (!node_secret_may_travel_to(url)) {
      throw Error(fmt::format(
          "control plane URL {} must use https:// (plain http:// is accepted only for localhost, 127.0.0.1 or ::1, "
          "because requests carry the node secret)",
          text::mask_url_credentials(url)));
    }
  }
}

std::chrono::seconds control_plane_request_timeout(const config::Cli& cli) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The client must wait longer than the server may hold a claim poll, hence the 5 extra seconds;
  // near the top of the range the sum would wrap to a tiny timeout, so it saturates. A poll of 30
  // with a request timeout of 20 gives max(35, 20, 15) = 35; 5 and 10 give the floor of 15.
  const std::uint64_t long_poll =
      cli.claim_long_poll_timeout_secs > kMax - 5 ? kMax : cli.claim_long_poll_timeout_secs + 5;
  const std::uint64_t seconds = std::max({long_poll, cli.api_request_timeout_secs, std::uint64_t{15}});
  // libcurl takes milliseconds in a long; anything beyond a century is "never" in practice.
  constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
  // The cap also makes the unsigned value fit the signed count of std::chrono::seconds.
  return std::chrono::seconds(std::min(seconds, kCentury));
}

std::shared_ptr<const RootCertStore> load_root_cert_store(const config::Cli& cli) {
  if (!cli.api_ca_cert_path) return load_root_cert_store(std::nullopt);
  // The path overload expects an expanded path, so that happens here.
  return load_root_cert_store(paths::expand_path(*cli.api_ca_cert_path));
}

std::shared_ptr<HttpClient> build_http_client(const config::Cli& cli) {
  const auto pins = cli.api_certificate_pins();
  // InsecureTls is only the starting value; it survives solely when the skip-verify flag is set.
  HttpClientSettings settings{.tls = InsecureTls{}, .request_timeout = control_plane_request_timeout(cli)};
  if (cli.api_insecure_skip_verify) {
    // Repeats the policy check's test, so conflicting settings fail here even if that check was
    // not run.
    if (pins) throw Error(kPinsWithInsecure);
    spdlog::warn("ZARN_API_INSECURE_SKIP_VERIFY is enabled; HTTPS certificate and hostname verification are disabled");
  } else {
    // Roots are loaded on this branch alone: with verification skipped, a broken CA bundle goes
    // unnoticed. Missing pins become an empty list.
    settings.tls = VerifiedTls{load_root_cert_store(cli), pins.value_or(std::vector<std::string>{})};
  }
  return std::make_shared<HttpClient>(std::move(settings));
}

std::shared_ptr<ControlPlanePool> build_control_plane_pool(const boost::asio::any_io_executor& executor,
                                                           const config::Cli& cli, std::vector<std::string> base_urls,
                                                           std::optional<std::vector<std::string>> pins,
                                                           std::shared_ptr<status::AgentStatusWriter> status_writer) {
  // The base is settled first because it is the floor for the maximum: settings 0 and 0 give 1 s
  // and 1 s, 10 and 5 give 10 s and 10 s.
  const Duration base = std::max<Duration>(async::saturating_seconds(cli.control_plane_failure_base_delay_secs),
                                           std::chrono::seconds(1));
  const Duration max = std::max(async::saturating_seconds(cli.control_plane_failure_max_delay_secs), base);
  // Kept as its own flag because value_or below makes missing pins and an empty list look alike.
  const bool require_https = pins.has_value();
  return std::make_shared<ControlPlanePool>(executor, std::move(base_urls), base, max, require_https,
                                            std::move(pins).value_or(std::vector<std::string>{}),
                                            std::move(status_writer));
}

}  // namespace zarn::control_plane
