#include "src/commands/support_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/json/dynamic.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/offload.hpp"
#include "src/commands/agent_env_writer.hpp"
#include "src/commands/commands.hpp"
#include "src/commands/doctor.hpp"
#include "src/commands/service.hpp"
#include "src/commands/tar_writer.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/context/agent_session.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/os_error.hpp"
#include "src/paths/paths.hpp"

namespace zarn::commands {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// A setting's value is masked as the agent reads it, with its quotes undone. A value that
// changes is written back bare when it stood bare, else quoted as the env file's writer quotes;
// a line that keeps its value stays as it was.
std::string redacted_line(std::string_view line, const TextMask& mask) {
  const std::string_view content = text::trim_start(line);
  if (content.empty() || content.starts_with('#')) return mask(line);
  const std::string_view prefix = content.starts_with("export ") ? "export " : "";
  const std::string_view assignment = content.substr(prefix.size());
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) return mask(line);
  const std::string_view key = text::trim(assignment.substr(0, eq));
  if (is_secret_env_key(key)) return fmt::format("{}{}={}", prefix, key, kRedacted);
  const std::string_view written = text::trim(assignment.substr(eq + 1));
  const std::string value = config::unquote_agent_env_value(written);
  const std::string masked = mask(value);
  if (masked == value) return std::string(line);
  return fmt::format("{}{}={}", prefix, key, value == written ? masked : quote_env_value(masked));
}

// The session secret and the enrollment key, wherever they might turn up (an agent env file
// pointed at the key file, say), and the credentials of every URL (a control-plane URL in the
// status record, the configuration or an error text): masked in every value of every entry
// before it is written as JSON or quoted for the env file. Short secrets are left alone, since
// masking them would mangle unrelated text; real ones are far longer.
class SecretSweep {
 public:
  explicit SecretSweep(const config::Cli& cli) {
    try {
      if (const auto session = paths::read_file_if_present(cli.session_path())) {
        add(wire::from_json<context::AgentSession>(*session).node_secret);
      }
    } catch (const std::exception&) {
      // The session summary reports a file that does not read.
    }
    try {
      if (const auto key = paths::read_file_if_present(cli.enrollment_key_path())) add(std::string(text::trim(*key)));
    } catch (const std::exception&) {
    }
  }

  // A value as it stands: the credentials of its URLs and the secrets masked.
  std::string operator()(std::string_view value) const { return sweep(text::mask_url_credentials(value)); }

  // The secrets replaced wherever they stand in `text`.
  std::string sweep(std::string text) const {
    for (const auto& secret : secrets_) {
      for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
        text.replace(at, secret.size(), kRedacted);
      }
    }
    return text;
  }

 private:
  static constexpr std::size_t kShortest = 8;
  void add(std::string secret) {
    if (secret.size() >= kShortest) secrets_.push_back(std::move(secret));
  }
  std::vector<std::string> secrets_;
};

}  // namespace

std::filesystem::path default_support_bundle_path(const config::Cli& cli) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string name = fmt::format("zarn-agent-support-{:%Y%m%dT%H%M%SZ}.tar", fmt::gmtime(now));
  const auto directory = paths::parent_dir(cli.status_path());
  return (directory ? *directory : config::default_agent_config_dir()) / name;
}

int create_private_output_file(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted at the path cannot send the bundle elsewhere. Mode 0600 from
  // the start, so no one else can open the file while it fills.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) paths::throw_errno(fmt::format("failed to create support bundle {}", path.string()));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw Error(fmt::format("failed to create support bundle {}: not a regular file", path.string()));
  }
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    paths::throw_errno(fmt::format("failed to create support bundle {}", path.string()));
  }
  return fd;
}

bool is_secret_env_key(std::string_view key) {
  const std::string upper = text::ascii_uppercase(key);
  const std::string_view k = upper;
  for (const std::string_view part : {"_TOKEN_", "ENROLLMENT_TOKEN", "PASSWORD", "PASSWD", "SECRET", "APIKEY", "CREDENTIAL"}) {
    if (k.find(part) != std::string_view::npos) return true;
  }
  return k == "TOKEN" || k.ends_with("_TOKEN") || k.ends_with("_KEY");
}

std::string redact_agent_env_text(std::string_view content, const std::filesystem::path& path, const TextMask& mask) {
  std::string out = fmt::format("# Redacted copy of {}\n", paths::path_text(path));
  for (const std::string_view line : text::split_lines(content)) {
    out += redacted_line(line, mask);
    out += '\n';
  }
  return out;
}

nlohmann::json redacted_session_summary(const std::filesystem::path& path) {
  const std::string shown = paths::path_text(path);
  const auto content = with_context(fmt::format("failed to read session file {}", path.string()),
                                    [&] { return paths::read_file_if_present(path); });
  if (!content) return {{"exists", false}, {"path", shown}};
  const auto session = with_context(fmt::format("failed to parse session file {}", path.string()),
                                    [&] { return wire::from_json<context::AgentSession>(*content); });
  return {{"exists", true}, {"node_id", session.node_id}, {"node_secret", kRedacted}, {"path", shown}};
}

std::optional<std::string> redacted_agent_env_file(const std::optional<std::filesystem::path>& path,
                                                   const TextMask& mask) {
  const std::filesystem::path file = path ? *path : config::agent_env_file_path();
  const auto content = with_context(fmt::format("failed to read agent env file {}", file.string()),
                                    [&] { return paths::read_file_if_present(file); });
  if (!content) return std::nullopt;
  return redact_agent_env_text(json::utf8::to_valid_lossy(*content), file, mask);
}

boost::asio::awaitable<void> run_support_bundle_command(config::Cli cli, std::optional<std::filesystem::path> output,
                                                        std::optional<std::filesystem::path> agent_env_file) {
  const std::filesystem::path bundle = output ? *output : default_support_bundle_path(cli);
  create_directory_all(paths::parent_dir(bundle).value_or(std::filesystem::path()));
  TarWriter tar(create_private_output_file(bundle), bundle);
  const SecretSweep sweep(cli);
  auto append_json = [&](std::string_view name, nlohmann::json value) {
    json::transform_strings(value, sweep);
    tar.append(name, pretty_json(value));
  };

  const nlohmann::json doctor = co_await build_doctor_payload(cli);
  append_json("doctor.json", doctor);
  auto capture = [] { return capture_service_status(); };
  const nlohmann::json service = co_await async::offload(std::move(capture));
  append_json("service-status.json", service);
  append_json("session.redacted.json", redacted_session_summary(cli.session_path()));
  // A secret may also run across a line's "=" (a key file's base64 text ends in "="), where no
  // value holds it whole: the finished copy is swept for the secrets once more.
  if (const auto env_text = redacted_agent_env_file(agent_env_file, sweep)) {
    tar.append("agent.env.redacted", sweep.sweep(*env_text));
  }
  tar.finish();

  const std::string done = fmt::format("Wrote zarn-agent support bundle: {}\n", bundle.string());
  std::fwrite(done.data(), 1, done.size(), stdout);
}

}  // namespace zarn::commands
