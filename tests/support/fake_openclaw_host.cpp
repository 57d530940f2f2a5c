#include "tests/support/fake_openclaw_host.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/config/option_parser.hpp"
#include "src/config/process.hpp"

namespace zarn::test_support {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandIn = ZARN_SOURCE_DIR "/tests/tools/openclaw/fake_host.sh";

// Running "podman ps -a" through its wrapper executes the shared script with the arguments podman,
// ps, -a, so one script can play each program. The state path is written into the wrapper, so it
// arrives whatever environment the caller passes. exec keeps the process id, so a signal sent to
// the started process reaches the script.
void write_stand_in(const fs::path& bin, std::string_view program, const fs::path& state) {
  const fs::path wrapper = bin / program;
  write_file(wrapper, "#!/bin/sh\nZARN_FAKE_OPENCLAW_STATE=" + config::shell_quote(state.string()) +
                          " ZARN_FAKE_CONTAINER_INIT=" + config::shell_quote(ZARN_FAKE_CONTAINER_INIT_PATH) +
                          " exec /bin/sh " + config::shell_quote(kStandIn) + " " +
                          config::shell_quote(program) + " \"$@\"\n");
  // The wrapper is started by its path like a real program, so it needs the execute permission.
  if (::chmod(wrapper.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + wrapper.string());
}

// A host's process id that the stand-in recorded in `file`, none when it recorded none.
std::optional<int> recorded_pid(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  return std::stoi(read_file(file));
}

// The host's id of the first process of a container with namespaces of its own.
std::optional<int> container_first_process(const fs::path& container) { return recorded_pid(container / "pid"); }

// The lines of a state file, none when the stand-in has not written it.
std::vector<std::string> lines_of(const fs::path& file) {
  // A newline at the end of the file adds no empty last entry.
  std::vector<std::string> lines;
  if (!fs::exists(file)) return lines;
  std::istringstream text(read_file(file));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The link's text, such as "pid:[4026531836]", names the namespace, so equal texts mean the same
// one. The result is empty when the link cannot be read, as for a process that has ended.
std::string pid_namespace(int pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
  return ec ? std::string() : target.string();
}

}  // namespace

// The cleanup reads the state folder, so it has to run here, before the temporary folder goes with
// the members. The error code keeps a missing containers folder from throwing out of the
// destructor.
FakeOpenClawHost::~FakeOpenClawHost() {
  std::error_code ec;
  for (const auto& container : fs::directory_iterator(state_ / "containers", ec)) {
    // The first process dies with its launcher, and the kernel ends everything in a PID
    // namespace with its first process.
    if (const auto launcher = recorded_pid(container.path() / "launcher")) ::kill(*launcher, SIGKILL);
  }
  // A pull that went to podman's default TMPDIR left its download outside the temporary folder.
  for (const fs::path& download : pull_downloads()) fs::remove_all(download, ec);
}

// The state folders must exist before a wrapper runs or a test writes into them. The controllers
// file stands in for the one of the cgroup file system.
FakeOpenClawHost::FakeOpenClawHost() : dir_(temp_.path()), bin_(dir_ / "bin"), state_(dir_ / "state") {
  fs::create_directories(bin_);
  fs::create_directories(state_ / "containers");
  fs::create_directories(state_ / "fail");
  for (const std::string_view program : {"podman", "systemd-run", "findmnt"}) write_stand_in(bin_, program, state_);
  write_file(dir_ / "cgroup.controllers", "cpu io memory pids\n");
}

// Podman is absent here because its path travels as a command-line option, in cli().
openclaw::OpenClawHostTools FakeOpenClawHost::tools(config::Environment environment) const {
  return {
      .systemd_run = (bin_ / "systemd-run").string(),
      .findmnt = (bin_ / "findmnt").string(),
      .cgroup_controllers = dir_ / "cgroup.controllers",
      .environment = std::move(environment),
  };
}

// The digest is 64 hexadecimal digits long, the length of a SHA-256, so the image reference is
// well formed. The fixed environment holds a single variable, so settings of the machine running
// the tests have no influence.
config::Cli FakeOpenClawHost::cli(const std::vector<std::string>& extra) const {
  std::vector<std::string> args{"zarn-agent",
                                "--openclaw-runtime-host-enabled",
                                "--openclaw-image",
                                "registry.example/openclaw@sha256:" + std::string(64, 'a'),
                                "--openclaw-podman-path",
                                podman_path(),
                                "--openclaw-runtime-root",
                                runtime_root().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return config::parse_cli(args, config::Environment::fixed({{"ZARN_OPENCLAW_REQUIRE_ENCRYPTED_ROOT", "false"}}));
}

// The file's name selects what fails and its content is the error text. It stays in force until
// succeed() removes it.
void FakeOpenClawHost::fail(std::string_view key, std::string_view stderr_text) const {
  write_file(state_ / "fail" / key, stderr_text);
}

// Removing a file that is not there is no error, so this may be called without an earlier fail().
void FakeOpenClawHost::succeed(std::string_view key) const { fs::remove(state_ / "fail" / key); }

void FakeOpenClawHost::hang(std::string_view key) const { write_file(state_ / "hang" / key, ""); }

bool FakeOpenClawHost::hung(std::string_view key) const { return fs::exists(state_ / "hung" / key); }

void FakeOpenClawHost::set_rootless_answer(std::string_view text) const { write_file(state_ / "rootless", text); }

// No value removes the file, while an empty text leaves an empty file, so the two remain distinct
// cases.
void FakeOpenClawHost::set_mount(std::optional<std::string_view> text) const {
  if (text) {
    write_file(state_ / "findmnt", *text);
  } else {
    fs::remove(state_ / "findmnt");
  }
}

// Each label becomes a file named by its key, so a key cannot contain a slash: {"app": "x"} gives
// labels/app with the content x. No process is started and no pid recorded, so
// container_processes() returns nullopt even for a container marked as running.
void FakeOpenClawHost::add_container(std::string_view name, const std::map<std::string, std::string>& labels,
                                     const fs::path& workspace, bool running) const {
  const fs::path folder = state_ / "containers" / name;
  fs::create_directories(folder / "labels");
  for (const auto& [key, value] : labels) write_file(folder / "labels" / key, value);
  write_file(folder / "workspace", workspace.string());
  if (running) write_file(folder / "running", "");
}

// An unknown container gives nullopt, and one without labels an empty map.
std::optional<std::map<std::string, std::string>> FakeOpenClawHost::container_labels(std::string_view name) const {
  const fs::path folder = state_ / "containers" / name / "labels";
  if (!fs::exists(folder)) return std::nullopt;
  std::map<std::string, std::string> labels;
  for (const auto& entry : fs::directory_iterator(folder)) labels[entry.path().filename()] = read_file(entry.path());
  return labels;
}

std::vector<std::string> FakeOpenClawHost::images() const { return lines_of(state_ / "images"); }

// The number is written in fixed notation with six decimals, so 0.5 becomes "0.500000".
void FakeOpenClawHost::set_pull_delay(double seconds) const {
  fs::create_directories(state_ / "delay");
  write_file(state_ / "delay" / "pull", std::to_string(seconds));
}

// Lists each recorded path, whether or not the download still exists; the destructor removes those
// that do.
std::vector<fs::path> FakeOpenClawHost::pull_downloads() const {
  const std::vector<std::string> lines = lines_of(state_ / "downloads");
  return {lines.begin(), lines.end()};
}

// The hold lasts as long as this file exists, until release_pulls() removes it.
void FakeOpenClawHost::hold_pulls() const { write_file(state_ / "hold" / "pull", ""); }

void FakeOpenClawHost::release_pulls() const { fs::remove(state_ / "hold" / "pull"); }

void FakeOpenClawHost::remove_init_binary() const { write_file(state_ / "no-init-binary", ""); }

// Finds the processes by scanning the host's /proc for those in the PID namespace of the
// container's first process. Without a recorded first process the result is nullopt.
std::optional<std::vector<FakeContainerProcess>> FakeOpenClawHost::container_processes(std::string_view name) const {
  const auto first = container_first_process(state_ / "containers" / name);
  if (!first) return std::nullopt;
  const std::string container_namespace = pid_namespace(*first);
  std::vector<FakeContainerProcess> processes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename();
    // Skips entries that are no process, such as "self" or "meminfo", which std::stoi could not
    // read.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(pid_text);
    if (pid_namespace(pid) != container_namespace) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::ifstream cmdline_file(entry.path() / "cmdline");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    std::string command_line((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain ") ", so the search goes from
    // the end. In "42 (a) b) S 1" the last match is at index 8, and the state S stands two
    // further, at 10.
    const std::size_t name_end = stat.rfind(") ");
    if (name_end == std::string::npos) continue;  // ended meanwhile
    while (!command_line.empty() && command_line.back() == '\0') command_line.pop_back();
    // The kernel ends each argument with a null byte. The trailing ones are dropped first, so
    // "sh\0-c\0x\0" becomes "sh -c x" with no space at the end.
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    processes.push_back({.pid = pid, .state = stat[name_end + 2], .command_line = std::move(command_line)});
  }
  return processes;
}

// The log holds one JSON object per line, in the order of the calls. A line without "program" or
// "argv" throws, so a malformed log fails the test.
std::vector<FakeHostCall> FakeOpenClawHost::calls() const {
  std::vector<FakeHostCall> calls;
  if (!fs::exists(state_ / "calls.jsonl")) return calls;
  std::istringstream lines(read_file(state_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json call = nlohmann::json::parse(line);
    calls.push_back({call.at("program").get<std::string>(), call.at("argv").get<std::vector<std::string>>()});
  }
  return calls;
}

// calls() returns a fresh list that lives for the whole loop, so the arguments can be moved out of
// it.
std::vector<std::vector<std::string>> FakeOpenClawHost::calls_of(std::string_view program) const {
  std::vector<std::vector<std::string>> argvs;
  for (FakeHostCall& call : calls()) {
    if (call.program == program) argvs.push_back(std::move(call.argv));
  }
  return argvs;
}

// Lets a test look only at the calls that follow; until one is logged, calls() returns an empty
// list.
void FakeOpenClawHost::clear_calls() const { fs::remove(state_ / "calls.jsonl"); }

}  // namespace zarn::test_support
