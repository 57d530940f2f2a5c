// Making a session's runtime ready: its workspace, its tracking entry and its container.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/error/error.hpp"
#include "core/text/text.hpp"
#include "src/async/offload.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/openclaw/runtime_container.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "src/openclaw/stop_handoff.hpp"
#include "src/paths/file_calls_off_thread.hpp"
#include "src/paths/file_tree.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyUserHashPrefix = "openclaw-runtime-legacy:v1:";
constexpr std::size_t kRuntimeErrorBytes = 2048;

// Creates `directory` with its missing parents and makes it private.
void create_private_directory(const fs::path& directory, std::string_view what) {
  // An existing directory is no error, so this can be repeated for each launch. Only the last
  // directory is made private, not the parents created on the way.
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) paths::throw_os_error(fmt::format("failed to create {} {}", what, directory.string()), ec);
  paths::restrict_directory_owner_only(directory);
}

// Done in two steps so that "workspaces" becomes private as well; one call for the whole path
// would restrict only the runtime's own directory. The path depends on the id alone, so a later
// session of the same runtime finds its files again.
fs::path create_runtime_workspace(const fs::path& runtime_root, const Uuid& runtime_id) {
  const fs::path workspaces = runtime_root / "workspaces";
  create_private_directory(workspaces, "OpenClaw workspaces root");
  const fs::path workspace = workspaces / runtime_id.to_string();
  create_private_directory(workspace, "OpenClaw workspace");
  return workspace;
}

// A label that cannot be read counts as absent, which forces a fresh container. A stop is no
// failure to read: it goes on to the caller.
std::optional<std::string> container_label_or_none(const std::string& podman_path, const std::string& container,
                                                   std::string_view key, std::string_view what,
                                                   const OpenClawCommandBounds& bounds) {
  // The handler takes std::exception, which OpenClawStopped is not, so a stop passes through. An
  // overrun is an Error and does count as an absent label.
  try {
    return read_openclaw_container_label(podman_path, container, key, bounds);
  } catch (const std::exception& error) {
    spdlog::warn(config::log_line(
        fmt::format("failed to inspect OpenClaw runtime container {} label; recreating container", what),
        {{"container", container}, {"error", config::format_error_detail(error)}}));
    return std::nullopt;
  }
}

// The podman arguments that bring the runtime's container up: "start" for a container that fits
// the settings, else "run" with the full description, after removing a container made for other
// settings (a failed removal is thrown). Blocking.
std::vector<std::string> container_launch_args(const OpenClawRuntimeConfig& config, const OpenClawHostTools& tools,
                                               const Uuid& runtime_id, const std::string& user_id_hash,
                                               const fs::path& workspace, const OpenClawCommandBounds& bounds) {
  // Made from the runtime id alone, so a container left by an earlier session is found again.
  const std::string container = openclaw_container_name(runtime_id);
  if (openclaw_container_exists(config.podman_path, container, bounds)) {
    // Each podman command here gets the full time limit for itself. With 120 s, the existence
    // test, three label reads and the removal may together take up to 600 s.
    const auto image = container_label_or_none(config.podman_path, container, kImageDigestLabel, "image", bounds);
    const auto cgroups = container_label_or_none(config.podman_path, container, kCgroupsLabel, "cgroups", bounds);
    const auto first_process =
        container_label_or_none(config.podman_path, container, kFirstProcessLabel, "first process", bounds);
    if (!openclaw_container_requires_recreate(image, cgroups, first_process, config.image)) {
      return {"start", container};
    }
    spdlog::info(config::log_line("recreating OpenClaw runtime container for updated image",
                                  {{"container", container},
                                   {"expected_image", config.image},
                                   {"current_image", image.value_or("unknown")},
                                   {"current_cgroups", cgroups.value_or("unknown")},
                                   {"current_first_process", first_process.value_or("unknown")}}));
    // The old container has to go first, because podman refuses a second one under the same name.
    // "rm" is neither "run" nor "start", so it never goes through the systemd scope.
    run_openclaw_podman_status(config.podman_path, {"rm", "-f", container}, tools, bounds);
  }
  return openclaw_podman_run_args(config, runtime_id, user_id_hash, workspace);
}

}  // namespace

// Hashes the prefix followed by the raw bytes of the id, not its hyphenated text. The result is
// the same on each call, so a runtime without a user hash keeps one identity; a change to the
// prefix or the byte form would give existing runtimes another.
std::string openclaw_legacy_runtime_user_hash(const Uuid& runtime_id) {
  std::string input(kLegacyUserHashPrefix);
  input.append(reinterpret_cast<const char*>(runtime_id.bytes().data()), runtime_id.bytes().size());
  return crypto::sha256_hex(input);
}

// Ends in one of three ways: OpenClawStopped, an empty optional for a container that is up, or the
// error text. `launch` must not be empty, as its first word is read at once.
boost::asio::awaitable<OpenClawRuntimeSupervisor::LaunchEnd> OpenClawRuntimeSupervisor::launch_container(
    std::vector<std::string> launch, OpenClawCommandBounds bounds) const {
  // Kept for after the try block, because the cancellation state is awaited before the failure can
  // be judged and C++ allows no co_await inside a handler.
  std::exception_ptr failure;
  bool stopped = false;
  try {
    // "start" needs no image, as its container was already created from one. For "run" the image
    // is fetched beforehand, so that a long pull does not count against the time limit of the
    // command.
    if (launch.front() == "run") co_await image_pulls_.ensure_image(bounds);
    // Copies what it needs instead of using this: after a stop the command may still be running
    // when the coroutine is gone.
    auto bring_up = [podman = config_.podman_path, tools = tools_, launch = std::move(launch)](
                        const OpenClawCommandBounds& own) { run_openclaw_podman_status(podman, launch, tools, own); };
    // A false answer means that the stop came before the command was done.
    stopped = !co_await offload_until_openclaw_stop(bounds, std::move(bring_up));
  } catch (const OpenClawStopped&) {
    stopped = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (stopped) co_return LaunchEnd{OpenClawStopped{}};
  if (!failure) co_return LaunchEnd{std::optional<std::string>()};
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  // A cancelled coroutine passes the exception on unchanged; turned into text, the cancellation
  // would be recorded as a failure of the runtime.
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return LaunchEnd{text::truncate_text_bytes(format_error_chain(failure), kRuntimeErrorBytes)};
}

// Checks the request, creates the workspace, tracks the runtime as Starting, decides between
// "start" and "run", launches, and records the outcome. A stop is returned, not thrown. The mutex
// is held only for the two short updates of the map, never while podman runs, so inventory stays
// responsive during a launch.
boost::asio::awaitable<OpenClawProvisioning> OpenClawRuntimeSupervisor::ensure_runtime(
    const models::OpenClawExecutionRequest& request, UtcTime started_at, OpenClawStopWait stop) const {
  if (!healthy_) {
    throw Error(fmt::format("OpenClaw runtime host is unavailable: {}", last_error_.value_or("preflight did not pass")));
  }
  // Tested before the disk or the map is touched, so a refused request leaves no trace.
  if (request.network_profile != config_.network_profile) {
    throw Error(fmt::format("OpenClaw runtime network profile mismatch: requested {}, host offers {}",
                            request.network_profile, config_.network_profile));
  }
  const Uuid runtime_id = request.runtime_id;
  const std::string_view requested_hash = text::trim(request.user_id_hash);
  // A hash made only of blanks counts as missing and is replaced by the derived one.
  const std::string user_id_hash =
      requested_hash.empty() ? openclaw_legacy_runtime_user_hash(runtime_id) : std::string(requested_hash);

  // The host's blocking work (file calls under the runtime root, podman commands whose program
  // may lie on a mount that stopped answering as well) is awaited until the job's stop, and left
  // behind then, owning what it touches.
  auto create_workspace = [root = config_.runtime_root, runtime_id] { return create_runtime_workspace(root, runtime_id); };
  auto workspace_stop = until_openclaw_stop(stop);
  const std::optional<fs::path> created = co_await async::offload_in_lane_until(
      paths::file_lane(config_.runtime_root), std::move(workspace_stop), std::move(create_workspace));
  // Empty means the stop came first. The directory may still be created afterwards, but no runtime
  // has been tracked yet.
  if (!created) co_return OpenClawProvisioning{OpenClawStopped{}};
  const fs::path workspace = *created;

  {
    const async::AsyncLock lock = co_await runtimes_mutex_.lock();
    auto entry = runtimes_.find(runtime_id);
    if (entry == runtimes_.end()) {
      // Only a new id needs a free place. With a maximum of 2 and two runtimes tracked, a third id
      // is refused while either known one may launch again. A failed launch keeps its entry and so
      // its place.
      if (runtimes_.size() >= config_.max_runtimes) {
        throw Error(fmt::format("OpenClaw runtime capacity exhausted: {} runtime(s) are already tracked",
                                runtimes_.size()));
      }
      OpenClawRuntimeEntry created{.runtime_id = runtime_id,
                                   .user_id_hash = user_id_hash,
                                   .image_digest = config_.image,
                                   .created_at = started_at};
      entry = runtimes_.emplace(runtime_id, std::move(created)).first;
    }
    // Clears what an earlier launch left behind. A known runtime keeps its created_at and
    // user_id_hash from the first request.
    entry->second.status = models::OpenClawRuntimeStatus::Starting;
    entry->second.last_used_at = started_at;
    entry->second.last_error.reset();
  }

  // Each container command but the image pull ends at the host's limit or on the job's stop: a
  // hung podman must not hold the job, nor a thread of the blocking pool, for ever.
  const OpenClawCommandBounds bounds{.time_limit = tools_.command_time_limit, .stop = std::move(stop)};
  auto decide = [config = config_, tools = tools_, runtime_id, user_id_hash,
                 workspace](const OpenClawCommandBounds& own) {
    return container_launch_args(config, tools, runtime_id, user_id_hash, workspace, own);
  };
  std::optional<std::vector<std::string>> launch;
  // A stop shows in two ways, as an empty result or as OpenClawStopped thrown by a command; both
  // leave `launch` empty.
  try {
    launch = co_await offload_until_openclaw_stop(bounds, std::move(decide));
  } catch (const OpenClawStopped&) {
    // A podman command of the decision saw the stop itself.
  }
  if (!launch) co_return OpenClawProvisioning{OpenClawStopped{}};

  const LaunchEnd launched = co_await launch_container(*launch, bounds);
  // Returns without a further update, so the entry still says Starting.
  if (std::holds_alternative<OpenClawStopped>(launched)) co_return OpenClawProvisioning{OpenClawStopped{}};
  const std::optional<std::string>& failure = std::get<std::optional<std::string>>(launched);

  {
    const async::AsyncLock lock = co_await runtimes_mutex_.lock();
    // Looked up anew, since the lock was released during the launch and nothing found under the
    // earlier lock may be relied on.
    OpenClawRuntimeEntry& entry = runtimes_.at(runtime_id);
    if (failure) {
      entry.status = models::OpenClawRuntimeStatus::Failed;
      entry.last_error = failure;
    } else {
      entry.status = models::OpenClawRuntimeStatus::Ready;
      // The container may have been recreated for a newer image than the entry named. After a
      // failure the previous digest stays, and last_used_at remains started_at.
      entry.image_digest = config_.image;
      entry.last_used_at = UtcTime::now();
      entry.last_error.reset();
    }
  }
  // Thrown only after the entry is updated and the lock released, so the inventory shows the same
  // text that the caller receives.
  if (failure) throw Error(*failure);
  OpenClawProvisionedRuntime provisioned{.container = openclaw_container_name(runtime_id), .workspace = workspace};
  co_return OpenClawProvisioning{std::move(provisioned)};
}

}  // namespace zarn::openclaw
