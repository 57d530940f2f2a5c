#pragma once
// A host for the OpenClaw runtime without podman: stand-in `podman`, `systemd-run` and `findmnt`
// programs (tests/tools/openclaw/fake_host.sh behind small wrappers in a private bin folder)
// that keep their containers in a state folder, log every call, and run `exec` programs in the
// container's host workspace folder (with standard input after "-i", as podman passes it); a
// cgroups v2 marker file; a runtime root.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/cli.hpp"
#include "src/config/environment.hpp"
#include "src/openclaw/podman_operations.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::test_support {

// One logged call of a stand-in: its program name and its arguments.
struct FakeHostCall {
  std::string program;  // "podman", "systemd-run" or "findmnt"
  std::vector<std::string> argv;
  bool operator==(const FakeHostCall&) const = default;
};

// One process inside a stand-in container, as the host sees it.
struct FakeContainerProcess {
  int pid = 0;  // the host's id
  char state = '?';  // as /proc/PID/stat gives it ('Z' for a zombie)
  std::string command_line;  // its arguments joined by blanks
  bool operator==(const FakeContainerProcess&) const = default;
};

class FakeOpenClawHost {
 public:
  FakeOpenClawHost();
  // Ends every container the stand-in brought up, and removes what its pulls left behind.
  ~FakeOpenClawHost();
  FakeOpenClawHost(const FakeOpenClawHost&) = delete;
  FakeOpenClawHost& operator=(const FakeOpenClawHost&) = delete;

  const std::filesystem::path& bin_dir() const noexcept { return bin_; }
  const std::filesystem::path& state_dir() const noexcept { return state_; }
  std::filesystem::path runtime_root() const { return dir_ / "openclaw"; }
  std::string podman_path() const { return (bin_ / "podman").string(); }

  // The stand-ins as the host's tools, with `environment` as the host's environment.
  openclaw::OpenClawHostTools tools(config::Environment environment = config::Environment::fixed({})) const;

  // Options of a host that passes the preflight here: enabled, a digest-pinned image, the
  // stand-in podman, the runtime root, the encryption rule off; `extra` are further arguments.
  config::Cli cli(const std::vector<std::string>& extra = {}) const;

  // Makes `key` (a podman subcommand, or "systemd-run") fail with `stderr_text`.
  void fail(std::string_view key, std::string_view stderr_text) const;
  void succeed(std::string_view key) const;
  // Makes `key` (a podman subcommand) hang until it is killed; hung(key) tells once it does.
  void hang(std::string_view key) const;
  bool hung(std::string_view key) const;
  // What the rootless query prints, and what findmnt prints (none: findmnt fails).
  void set_rootless_answer(std::string_view text) const;
  void set_mount(std::optional<std::string_view> text) const;

  // A container that exists already, with these labels, idling or stopped.
  void add_container(std::string_view name, const std::map<std::string, std::string>& labels,
                     const std::filesystem::path& workspace, bool running) const;
  // The labels of a container, none when it does not exist.
  std::optional<std::map<std::string, std::string>> container_labels(std::string_view name) const;

  // The images pulled so far; pulling one takes `seconds` from now on.
  std::vector<std::string> images() const;
  void set_pull_delay(double seconds) const;
  // Pulls wait, once they have begun their download, until release_pulls().
  void hold_pulls() const;
  void release_pulls() const;
  // Every folder a pull has downloaded into so far ($TMPDIR/storageNNNNNN), in order, also those
  // gone since: a completed pull removes its own, a killed one leaves it behind.
  std::vector<std::filesystem::path> pull_downloads() const;

  // Podman finds no init binary (catatonit) from now on: "run --init" fails.
  void remove_init_binary() const;

  // The processes in a container's own PID namespace, none when it runs without one (this
  // machine cannot make namespaces, or the container was added by add_container).
  std::optional<std::vector<FakeContainerProcess>> container_processes(std::string_view name) const;

  std::vector<FakeHostCall> calls() const;
  // The calls of one program, each as its argument list.
  std::vector<std::vector<std::string>> calls_of(std::string_view program) const;
  void clear_calls() const;

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  std::filesystem::path bin_;
  std::filesystem::path state_;
};

}  // namespace zarn::test_support
