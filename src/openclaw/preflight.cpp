// The host's construction: settings, preflight and the unhealthy form.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "src/async/process_run.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/openclaw/pull_downloads.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "src/paths/file_tree.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLastErrorBytes = 2048;
constexpr std::size_t kProbeOutputBytes = 64 * 1024;
constexpr std::string_view kEncryptedMarker = ".encrypted-storage-ok";

// Whether the path's metadata can be read (links followed).
bool path_exists(const fs::path& path) {
  // The overload with an error code does not throw; a path that is missing or lies behind a
  // directory that may not be searched is answered with false.
  std::error_code ignored;
  return fs::exists(fs::status(path, ignored));
}

// Standard output is kept for the callers that read it; standard error is not needed. A hung
// podman or findmnt must not hold up the agent's start.
async::ProcessOutput run_probe(const std::string& program, std::vector<std::string> args,
                               const OpenClawHostTools& tools) {
  // No stop is passed, so the time limit alone ends a probe that hangs.
  async::RunOptions options{.stdout_handling = async::CaptureOutput{.max_bytes = kProbeOutputBytes},
                            .stderr_handling = async::DiscardOutput{},
                            .time_limit = tools.command_time_limit};
  return async::run_blocking({.program = program, .args = std::move(args)}, std::move(options));
}

// The overrun is tested first because a killed program is unsuccessful too and would lose the
// reason. With the default limit the text reads "podman --version failed: did not finish within
// 120 s".
void require_success(const async::ProcessOutput& output, std::string_view message, const OpenClawHostTools& tools) {
  if (output.timed_out) throw Error(fmt::format("{}: {}", message, openclaw_command_overran(tools.command_time_limit)));
  if (!output.status.success()) throw Error(std::string(message));
}

// The preflight steps in order; the first failure is thrown.
void run_preflight(const OpenClawRuntimeConfig& config, const OpenClawHostTools& tools) {
  if (config.podman_path.empty()) throw Error("ZARN_OPENCLAW_PODMAN_PATH must not be empty");
  // A tag can come to mean another image while its text stays the same, and the test for a local
  // image would then accept the old one. The capability record also reports this string as the
  // image digest.
  if (config.image.find("@sha256:") == std::string::npos) {
    throw Error("ZARN_OPENCLAW_IMAGE must be digest-pinned with @sha256:");
  }
  std::error_code ec;
  fs::create_directories(config.runtime_root, ec);
  if (ec) paths::throw_os_error(fmt::format("failed to create OpenClaw runtime root {}", config.runtime_root.string()), ec);
  // Applied on each start, also to a root that existed before, since create_directories accepts an
  // existing directory without an error.
  paths::restrict_directory_owner_only(config.runtime_root);
  if (!path_exists(tools.cgroup_controllers)) throw Error("OpenClaw runtime host requires cgroups v2");

  // A probe that throws could not be run at all and gets the context; one that ran and failed is
  // left to require_success.
  const async::ProcessOutput version = with_context(fmt::format("failed to execute {}", config.podman_path),
                                                    [&] { return run_probe(config.podman_path, {"--version"}, tools); });
  require_success(version, "podman --version failed", tools);

  // This string does not pass through fmt, so its double braces reach podman as written, unlike
  // the label template in podman_operations.cpp.
  const async::ProcessOutput rootless = with_context("failed to inspect rootless Podman status", [&] {
    return run_probe(config.podman_path, {"info", "--format", "{{.Host.Security.Rootless}}"}, tools);
  });
  require_success(rootless, "OpenClaw runtime host requires rootless Podman", tools);
  // Exit status 0 is not enough, as podman info also succeeds for a rootful podman and then prints
  // "false". The trim removes the newline after the answer.
  if (text::trim(json::utf8::to_valid_lossy(rootless.stdout_output.bytes)) != "true") {
    throw Error("OpenClaw runtime host requires rootless Podman");
  }

  // findmnt is asked only when encryption is demanded. The step needs the root directory to exist,
  // so it follows its creation.
  if (config.require_encrypted_root && !openclaw_runtime_root_looks_encrypted(config.runtime_root, tools)) {
    throw Error(fmt::format(
        "OpenClaw runtime root {} is not verified as encrypted; use encrypted host storage or set "
        "ZARN_OPENCLAW_REQUIRE_ENCRYPTED_ROOT=false for development",
        config.runtime_root.string()));
  }
}

}  // namespace

// The marker file settles the question without running a program. Otherwise the source and type of
// the mount that holds the root are searched: "/dev/mapper/luks-1 ext4" answers yes, "/dev/sda1
// ext4" no. A findmnt that fails, overruns or cannot start gives no and throws nothing.
bool openclaw_runtime_root_looks_encrypted(const fs::path& root, const OpenClawHostTools& tools) {
  if (path_exists(root / kEncryptedMarker)) return true;
  try {
    // -n drops the heading line, -o picks the two columns, and -T finds the mount that contains a
    // path which need not be a mount point itself.
    const async::ProcessOutput output = run_probe(tools.findmnt, {"-no", "SOURCE,FSTYPE", "-T", root.string()}, tools);
    if (output.timed_out || !output.status.success()) return false;
    const std::string mount = text::ascii_lowercase(json::utf8::to_valid_lossy(output.stdout_output.bytes));
    for (const std::string_view sign : {"crypt", "luks", "/dev/mapper", "/dev/dm-"}) {
      if (mount.find(sign) != std::string::npos) return true;
    }
  } catch (const std::exception&) {
    // findmnt missing or unusable: the root is not verified.
  }
  return false;
}

// A host is healthy exactly when it was given no last error. The initializers read the members
// config_ and last_error_, since the parameters have been moved from by then; both must therefore
// stay declared ahead of image_pulls_ and healthy_.
OpenClawRuntimeSupervisor::OpenClawRuntimeSupervisor(OpenClawRuntimeConfig config,
                                                     std::optional<std::string> last_error,
                                                     const boost::asio::any_io_executor& executor,
                                                     OpenClawHostTools tools)
    : config_(std::move(config)),
      last_error_(std::move(last_error)),
      healthy_(!last_error_),
      tools_(std::move(tools)),
      image_pulls_(config_.podman_path, config_.image, config_.runtime_root),
      runtimes_mutex_(executor) {}

// Gives a host that can still report itself and its reason through node_capabilities, while
// ensure_runtime refuses every request with that reason.
std::shared_ptr<OpenClawRuntimeSupervisor> OpenClawRuntimeSupervisor::unhealthy(
    OpenClawRuntimeConfig config, std::string_view message, const boost::asio::any_io_executor& executor,
    OpenClawHostTools tools) {
  return std::shared_ptr<OpenClawRuntimeSupervisor>(new OpenClawRuntimeSupervisor(
      std::move(config), text::truncate_text_bytes(message, kLastErrorBytes), executor, std::move(tools)));
}

// Returns null only when the host is switched off; invalid settings or a failed preflight give an
// unhealthy host instead of an exception. The probes run on the calling thread, one after another.
std::shared_ptr<OpenClawRuntimeSupervisor> OpenClawRuntimeSupervisor::from_config(
    const config::Cli& cli, const boost::asio::any_io_executor& executor, OpenClawHostTools tools) {
  if (!cli.openclaw_runtime_host_enabled) return nullptr;
  OpenClawRuntimeConfig config;
  try {
    config = normalize_openclaw_runtime_config(cli);
  } catch (const std::exception& error) {
    spdlog::warn(config::log_line("OpenClaw runtime host config is invalid",
                                  {{"error", config::format_error_detail(error)}}));
    // The settings could not be read, so the fallback ones fill the record; after a failed
    // preflight the real ones are kept.
    return unhealthy(fallback_openclaw_runtime_config(), format_error_chain(error), executor, std::move(tools));
  }
  try {
    run_preflight(config, tools);
  } catch (const std::exception& error) {
    spdlog::warn(config::log_line("OpenClaw runtime host preflight failed",
                                  {{"error", config::format_error_detail(error)}}));
    return unhealthy(std::move(config), format_error_chain(error), executor, std::move(tools));
  }
  // An agent that died while it pulled left its download behind.
  remove_abandoned_openclaw_downloads(config.runtime_root);
  // The old downloads were removed above, before this supervisor exists and can start a pull of
  // its own.
  return std::shared_ptr<OpenClawRuntimeSupervisor>(
      new OpenClawRuntimeSupervisor(std::move(config), std::nullopt, executor, std::move(tools)));
}

}  // namespace zarn::openclaw
