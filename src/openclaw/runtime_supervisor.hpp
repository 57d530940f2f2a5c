#pragma once
// src/openclaw: the OpenClaw runtime host: host preflight, the persistent rootless podman
// containers of each runtime with the workspace tools run in them, the chat defaults and the
// session loop of OpenClaw jobs, and the runtime inventory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/models/chat.hpp"
#include "core/models/node_capabilities.hpp"
#include "core/models/node_inventory.hpp"
#include "core/models/open_claw_request.hpp"
#include "core/models/open_claw_runtime_status.hpp"
#include "core/types/utc_time.hpp"
#include "core/types/uuid.hpp"
#include "src/async/async_mutex.hpp"
#include "src/config/cli.hpp"
#include "src/openclaw/host_config.hpp"
#include "src/openclaw/image_pulls.hpp"
#include "src/openclaw/podman_operations.hpp"
#include "src/openclaw/workspace_tools.hpp"

namespace zarn::openclaw {

// One runtime the host has served since the process started. Its status moves so:
//
//   (session arrives) ──> starting ──container up──────────────> ready ──tool command──> running
//                            │                                     ^                        │
//                            └──pull/"run"/"start" failed──> failed └────exit or stop────────┘
//
// and every new session for the runtime starts again at `starting`.
struct OpenClawRuntimeEntry {
  Uuid runtime_id;
  std::string user_id_hash;  // as first tracked
  std::string image_digest;  // the image when the container was last made ready
  models::OpenClawRuntimeStatus status = models::OpenClawRuntimeStatus::Starting;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> last_used_at;
  std::optional<std::string> last_error;
  bool operator==(const OpenClawRuntimeEntry&) const = default;
};

// A runtime made ready for a session: the container its tool commands go to, and the host
// folder mounted at /workspace in it.
struct OpenClawProvisionedRuntime {
  std::string container;
  std::filesystem::path workspace;
};

// A runtime made ready, or the job's stop that ended a container command on the way.
using OpenClawProvisioning = std::variant<OpenClawProvisionedRuntime, OpenClawStopped>;

// The rendered output of a tool command that ran to its end (or of a call that cannot run at
// all, with the failure status), or its stop.
using OpenClawToolRun = std::variant<std::string, OpenClawStopped>;

// The hex SHA-256 of "openclaw-runtime-legacy:v1:" and the runtime id's 16 bytes: the user id
// hash of a runtime whose job names none.
std::string openclaw_legacy_runtime_user_hash(const Uuid& runtime_id);

// Whether the runtime root lies on encrypted storage: the marker file ".encrypted-storage-ok"
// in it, or a mount whose source or file-system type (as findmnt reports them) speaks of
// "crypt", "luks", "/dev/mapper" or "/dev/dm-". Never fails; blocking.
bool openclaw_runtime_root_looks_encrypted(const std::filesystem::path& root, const OpenClawHostTools& tools = {});

// The OpenClaw host: its normalised settings, whether its preflight passed (and why not), and
// the runtimes it tracks. Shared by every clone of the runtime; its settings never change after
// construction and are read without locks. Thread-safe: the tracked runtimes sit behind one
// asynchronous lock, held only for short look-ups and updates, never across a podman command.
// A host whose preflight failed keeps no runtimes and fails every session with its error.
class OpenClawRuntimeSupervisor {
 public:
  // None when `openclaw_runtime_host_enabled` is off (and then nothing else happens). Otherwise
  // normalises the settings and runs the preflight: podman path set, digest-pinned image, the
  // runtime root created and made private, cgroups v2, podman present and rootless, the root on
  // encrypted storage unless that rule is switched off. Each podman and findmnt call is limited
  // to 120 s. Never fails: a bad setting or a failed step is logged and yields an unhealthy
  // host carrying the error. A healthy host then removes what image pulls that no longer run
  // left under the runtime root. Blocking: run it on the blocking pool or before the runtime
  // serves. `executor` serves the lock of the tracked runtimes.
  static std::shared_ptr<OpenClawRuntimeSupervisor> from_config(const config::Cli& cli,
                                                                const boost::asio::any_io_executor& executor,
                                                                OpenClawHostTools tools = {});

  // A host that serves nothing: `message` (cut to 2048 bytes) is its error.
  static std::shared_ptr<OpenClawRuntimeSupervisor> unhealthy(OpenClawRuntimeConfig config, std::string_view message,
                                                              const boost::asio::any_io_executor& executor,
                                                              OpenClawHostTools tools = {});

  const OpenClawRuntimeConfig& config() const noexcept { return config_; }
  bool healthy() const noexcept { return healthy_; }
  const std::optional<std::string>& last_error() const noexcept { return last_error_; }

  // The host as the node's capabilities show it: its settings, health and error.
  models::OpenClawRuntimeNodeCapabilities node_capabilities() const;

  // One report per tracked runtime, by runtime id; a snapshot. Never fails.
  boost::asio::awaitable<std::vector<models::OpenClawRuntimeInventoryReport>> inventory() const;

  // Makes the request's runtime ready: checks health and the network profile, creates its
  // private workspace folder, tracks it within `max_runtimes`, and starts its container,
  // creating it, or replacing one made for another image or with another first process, as
  // needed; before a container is created, its image is pulled when the local store lacks it
  // (see OpenClawImagePulls: a second session waits for the pull the first one started).
  // `started_at` is the session's start. Throws `Error` with the text the job fails with; a
  // failed pull, "run" or "start" (one over the host's command time limit included) also leaves
  // the entry `failed` with that text. The workspace's file calls and the podman commands run on
  // the blocking pool, each command within the host's time limit but the pull, which only the
  // stop ends; `stop` ends the one running (or the wait for another session's pull), and the
  // entry then stays `starting`. A call that does not answer (a folder or program on a mount that
  // stopped answering) is left behind at the stop.
  boost::asio::awaitable<OpenClawProvisioning> ensure_runtime(const models::OpenClawExecutionRequest& request,
                                                              UtcTime started_at, OpenClawStopWait stop = {}) const;

  // Runs one workspace tool call in the runtime's container (see execute_shell_command). Throws
  // `Error` "invalid tool arguments for {tool}" over the JSON error, the tool's argument errors
  // (workspace_tools.hpp), or those of execute_shell_command.
  boost::asio::awaitable<OpenClawToolRun> execute_tool_call(const Uuid& runtime_id, const std::string& container,
                                                            const models::ChatToolCall& call,
                                                            OpenClawStopWait stop) const;

  // Runs `command` as /bin/sh -lc would in /workspace of `container` through `podman exec`, its
  // input on standard input, the entry `running` meanwhile and `ready` after. No time limit: the
  // job's stop ends it, killing the local podman client and the command's process group inside
  // the container. A non-zero exit is no error: its output is rendered with the status
  // "failure"; so is a command that no command line can carry (a NUL byte, or too long for the
  // system), which the model can then do otherwise. Each stream keeps its first 1 MiB. Throws
  // `Error` "failed to spawn podman exec for {container}" or "failed to wait for OpenClaw tool
  // process" over the system's text.
  boost::asio::awaitable<OpenClawToolRun> execute_shell_command(const Uuid& runtime_id, const std::string& container,
                                                                OpenClawToolCommand command,
                                                                OpenClawStopWait stop) const;

 private:
  // Healthy exactly when `last_error` is none; only the two factories above decide that.
  OpenClawRuntimeSupervisor(OpenClawRuntimeConfig config, std::optional<std::string> last_error,
                            const boost::asio::any_io_executor& executor, OpenClawHostTools tools);

  // Sets the entry's status and last use under the lock (nothing when it is not tracked).
  boost::asio::awaitable<void> mark_runtime(const Uuid& runtime_id, models::OpenClawRuntimeStatus status) const;
  // Runs `launch` (the image made ready first for a "run"): its failure text, cut for the entry,
  // none when it succeeded, or the stop. An abandoned session's cancellation passes on.
  using LaunchEnd = std::variant<std::optional<std::string>, OpenClawStopped>;
  boost::asio::awaitable<LaunchEnd> launch_container(std::vector<std::string> launch,
                                                     OpenClawCommandBounds bounds) const;

  OpenClawRuntimeConfig config_;
  std::optional<std::string> last_error_;
  bool healthy_;
  OpenClawHostTools tools_;
  OpenClawImagePulls image_pulls_;
  mutable async::AsyncMutex runtimes_mutex_;
  mutable std::map<Uuid, OpenClawRuntimeEntry> runtimes_;  // guarded by runtimes_mutex_
};

}  // namespace zarn::openclaw
