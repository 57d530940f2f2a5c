#pragma once
// The podman operations of the OpenClaw host that run to completion synchronously: a container
// command that may go through a transient systemd user scope, an image pull, the existence test,
// reading one label of a container, and the text of a failed command. Each blocks the
// calling thread until the program ends, or until its time limit passes or the job's stop asks
// for the end (the program's group is then killed), so callers run them on the blocking pool.
// Stateless: podman arbitrates between concurrent commands for one container.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/environment.hpp"

namespace zarn::openclaw {

// How long one podman or findmnt command of the host (preflight, provisioning) may run: a hung
// podman must hold neither the agent's start nor a job.
inline constexpr std::chrono::milliseconds kOpenClawCommandLimit{120'000};

// Awaited beside a running container command: returns true once the job's stop signal asks for a
// stop (a closed signal channel counts as one), false when nothing will stop the command.
using OpenClawStopWait = std::function<boost::asio::awaitable<bool>()>;

// A container command ended by the job's stop signal; the caller knows which stop it was. The
// commands below throw it (it is no error), the supervisor's operations return it.
struct OpenClawStopped {
  bool operator==(const OpenClawStopped&) const = default;
};

// What ends one container command early: its time limit (none: only the stop), and the job's
// stop (none: only the limit).
struct OpenClawCommandBounds {
  std::optional<std::chrono::milliseconds> time_limit = kOpenClawCommandLimit;
  OpenClawStopWait stop;
};

// "did not finish within {limit}", the limit as "120 s" (or "300 ms" when not whole seconds).
// Worded without "timed out": the job's failure is the host's, not a generation's time-out.
std::string openclaw_command_overran(std::chrono::milliseconds limit);

// The programs and environment the host's commands use besides podman itself: the live node
// takes the defaults; tests point them at stand-ins.
struct OpenClawHostTools {
  std::string systemd_run = "systemd-run";
  std::string findmnt = "findmnt";
  // Present exactly on a cgroups v2 host.
  std::filesystem::path cgroup_controllers = "/sys/fs/cgroup/cgroup.controllers";
  // Where ZARN_OPENCLAW_PODMAN_SYSTEMD_SCOPE and INVOCATION_ID are read, at each use.
  config::Environment environment = config::Environment::process();
  // The limit of each preflight and provisioning command.
  std::chrono::milliseconds command_time_limit = kOpenClawCommandLimit;
};

// Whether ZARN_OPENCLAW_PODMAN_SYSTEMD_SCOPE (trimmed, ASCII case folded) demands the scope:
// "1", "on", "yes", "true" or "required".
bool openclaw_podman_systemd_scope_required(const config::Environment& environment);

// Runs podman with `args` and waits for it. "run" and "start" go through `systemd-run --user
// --scope` when the scope is required, or when the variable does not turn it off ("0", "no",
// "off", "false", "never", "disabled") and the agent runs under systemd (INVOCATION_ID is set);
// a scope that fails when it was not required is logged and the command runs directly instead.
// Throws `Error`: "failed to execute systemd-run --user --scope podman {args}" or "failed to
// execute podman {args}" over the system's text when the program cannot start, "systemd-run
// --user --scope podman {args} failed: {output}" or "podman {args} failed: {output}" when it
// exits otherwise than with 0 (output as render_command_failure gives it), "... podman {args}
// did not finish within {limit}" when it overran; throws OpenClawStopped on a stop.
void run_openclaw_podman_status(const std::string& podman_path, const std::vector<std::string>& args,
                                const OpenClawHostTools& tools, const OpenClawCommandBounds& bounds = {});

// `podman pull {image}` with TMPDIR set to `download_dir`, where podman keeps the download until
// it is whole and leaves it behind when it is killed. No time limit: a large image on a modest link
// needs longer than any other command may take; only `stop` ends it. Never through the systemd
// scope. Throws as run_openclaw_podman_status does, the command named "podman pull {image}".
void pull_openclaw_image(const std::string& podman_path, const std::string& image,
                         const std::filesystem::path& download_dir, OpenClawStopWait stop);

// `podman container exists {name}`: false also when podman cannot be started or exits otherwise
// than with 0. Throws `Error` "podman container exists {name} did not finish within {limit}", or
// OpenClawStopped on a stop: a hung podman says nothing about the container.
bool openclaw_container_exists(const std::string& podman_path, const std::string& container,
                               const OpenClawCommandBounds& bounds = {});

// `podman image exists {image}`, answered as openclaw_container_exists answers (its error text
// names "podman image exists {image}").
bool openclaw_image_exists(const std::string& podman_path, const std::string& image,
                           const OpenClawCommandBounds& bounds = {});

// The label `key` of `container`, none when podman prints nothing or "<no value>". Throws
// `Error` "failed to inspect OpenClaw container {container}" over the system's text, "podman
// inspect {container} failed: {output}" or "podman inspect {container} did not finish within
// {limit}"; OpenClawStopped on a stop.
std::optional<std::string> read_openclaw_container_label(const std::string& podman_path, const std::string& container,
                                                         std::string_view key, const OpenClawCommandBounds& bounds = {});

// A failed command's output for an error text: both streams trimmed; "no stdout or stderr",
// the one that is not empty, or "stderr:\n{}\n\nstdout:\n{}"; at most 12000 bytes.
std::string render_command_failure(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace zarn::openclaw
