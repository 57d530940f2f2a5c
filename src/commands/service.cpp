/*
 * Manages the agent as a systemd user service by writing its unit file and running `systemctl
 * --user`. Installing makes sure of the env file first, then writes the unit, then has systemd
 * reload and enable it; starting is a separate step. Failures of systemctl end an install, start,
 * stop or status with an error, while removal and the stop half of a restart go on past them. The
 * status capture for the support bundle puts its failures into the JSON instead of throwing.
 */
#include "src/commands/service.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/commands/agent_env_writer.hpp"
#include "src/commands/commands.hpp"
#include "src/config/agent_env_file.hpp"
#include "src/config/process.hpp"
#include "src/identity/installation_id.hpp"
#include "src/paths/atomic_write.hpp"
#include "src/paths/file_access.hpp"
#include "src/paths/os_error.hpp"

namespace zarn::commands {
namespace {

constexpr std::string_view kProgram = "systemctl";

// The fixed argument lists of every systemctl call.
std::vector<std::string> systemctl_args(std::string_view verb) {
  // A reload concerns the whole user manager, so it names no unit.
  if (verb == "daemon-reload") return {"--user", "daemon-reload"};
  // Without --no-pager, systemctl could open a pager on a terminal and wait there for the
  // operator.
  if (verb == "status") return {"--user", "status", "--no-pager", std::string(kServiceUnit)};
  return {"--user", std::string(verb), std::string(kServiceUnit)};
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Programs run later write to the same stdout on their own. Without the flush, a line buffered
  // for a pipe or file would come out after their output.
  std::fflush(stdout);
}

// For EnvironmentFile, which systemd reads to the end of the line without quoting, so only
// specifiers need care: "/a%b" becomes "/a%%b".
std::string doubled_percent(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// For ExecStart, which systemd splits into words and expands: `/opt/a b$c` becomes `"/opt/a
// b$$c"`. A single quote makes the path quoted but needs no escape of its own inside double
// quotes.
std::string exec_path_text(std::string_view path) {
  if (path.find_first_of(" \t\"'\\%$") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

void require_single_line(std::string_view what, const std::filesystem::path& path) {
  // The explicit length 3 makes the NUL one of the characters searched for; a plain literal would
  // end before it.
  if (path.native().find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    throw Error(fmt::format("cannot write the systemd unit: the {} path holds a line break", what));
  }
}

// The kernel's link names the binary that is running, however the operator typed the command, so
// the unit gets a full path.
std::filesystem::path current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) paths::throw_os_error("failed to resolve current zarn-agent binary", error);
  return path;
}

// Prints its line only when the stop succeeded. Only `Error` is swallowed; other exceptions still
// pass through.
void stop_service_quietly() {
  try {
    run_service_program(systemctl_args("stop"));
    print_line(fmt::format("Stopped systemd user service {}", kServiceUnit));
  } catch (const Error&) {
    // A unit that is not running, or not installed, is no reason to stop a restart or removal.
  }
}

void run_ignoring_failure(std::string_view verb) {
  try {
    run_service_program(systemctl_args(verb));
  } catch (const Error&) {
  }
}

// Stop and disable come first, while systemd can still find the unit file; the reload comes after
// the removal, so that the manager forgets the unit.
void uninstall_agent_service() {
  stop_service_quietly();
  run_ignoring_failure("disable");
  const std::filesystem::path unit = unit_file_path();
  std::error_code error;
  // A file that is already gone sets no error, so uninstalling twice succeeds.
  std::filesystem::remove(unit, error);
  if (error) paths::throw_os_error(fmt::format("failed to remove {}", unit.string()), error);
  run_ignoring_failure("daemon-reload");
  print_line(fmt::format("Removed systemd user service {}", unit.string()));
}

}  // namespace

// HOME is read at each call, so an uninstall finds the installed unit only under the same HOME.
std::filesystem::path unit_file_path() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".config" / "systemd" / "user" / kServiceUnit;
}

std::string unit_file_text(const std::filesystem::path& agent_env_file, const std::filesystem::path& executable) {
  require_single_line("agent env file", agent_env_file);
  require_single_line("executable", executable);
  // EnvironmentFile has no leading "-", so the service does not start without that file.
  // Restart=always brings the agent back even after a clean exit, 5 seconds later, and WantedBy is
  // the target that `enable` links the unit to.
  return fmt::format(
      "[Unit]\nDescription=ZARN Agent\nAfter=network-online.target\n\n[Service]\nType=simple\nEnvironmentFile={}\n"
      "ExecStart={} start\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n",
      doubled_percent(agent_env_file.native()), exec_path_text(executable.native()));
}

void run_service_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(kProgram)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Two failures are kept apart: the context covers a program that could not be run, the check
  // below one that ran and ended badly.
  const auto status = with_context(fmt::format("failed to run {}", kProgram), [&] { return config::run_with_inherited_stdio(argv); });
  if (!status.success()) throw Error(fmt::format("{} {} failed with {}", kProgram, fmt::join(args, " "), status.to_string()));
}

nlohmann::json capture_service_status() {
  const std::vector<std::string> args = systemctl_args("status");
  nlohmann::json status = {{"program", kProgram}, {"args", args}};
  std::vector<std::string> argv{std::string(kProgram)};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    const config::CapturedRun run = config::run_captured(argv);
    status["success"] = run.status.success();
    const auto code = run.status.code();
    status["status"] = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
    // The JSON library throws on invalid UTF-8 when it serializes, so the raw output is made valid
    // here.
    status["stdout"] = json::utf8::to_valid_lossy(run.out);
    status["stderr"] = json::utf8::to_valid_lossy(run.err);
  } catch (const std::exception& e) {
    status["success"] = false;
    status["error"] = fmt::format("failed to run {}: {}", kProgram, e.what());
  }
  return status;
}

void install_agent_service(const config::Cli& cli, const std::optional<std::filesystem::path>& agent_env_file) {
  // systemd takes only an absolute EnvironmentFile.
  const std::filesystem::path env_path =
      std::filesystem::absolute(agent_env_file.value_or(config::default_agent_config_dir() / "agent.env"));
  // An env file already in place is kept, with any token that enrolment saved in it; a new one is
  // written without a token.
  if (!paths::metadata_readable(env_path)) {
    const std::string installation_id = identity::resolve_installation_id(cli);
    write_agent_env_file(cli, env_path, std::nullopt, installation_id);
  }
  // The text is built before the directory is created, so a refused path leaves no unit behind.
  const std::string unit_text = unit_file_text(env_path, current_executable());
  const std::filesystem::path unit = unit_file_path();
  create_directory_all(unit.parent_path());
  paths::write_atomic_with_permissions(unit, unit_text, paths::Permissions::Default);
  // The reload makes systemd read the new text. Neither call restarts a running agent, which keeps
  // its old settings until a restart.
  run_service_program(systemctl_args("daemon-reload"));
  run_service_program(systemctl_args("enable"));
  print_line(fmt::format("Installed systemd user service: {}", unit.string()));
}

void start_agent_service() {
  run_service_program(systemctl_args("start"));
  print_line(fmt::format("Started systemd user service {}", kServiceUnit));
}

// Only Install uses `cli` and `agent_env_file`; the other actions work on the unit as installed.
void run_service_command(ServiceAction action, const config::Cli& cli,
                         const std::optional<std::filesystem::path>& agent_env_file) {
  switch (action) {
    case ServiceAction::Install:
      install_agent_service(cli, agent_env_file);
      return;
    case ServiceAction::Start:
      start_agent_service();
      return;
    case ServiceAction::Stop:
      run_service_program(systemctl_args("stop"));
      print_line(fmt::format("Stopped systemd user service {}", kServiceUnit));
      return;
    case ServiceAction::Restart:
      // systemd's start leaves an active unit alone, so the stop is what brings a new process. If
      // the stop fails, the start is still tried.
      stop_service_quietly();
      start_agent_service();
      return;
    case ServiceAction::Status:
      // systemctl prints the status itself; an inactive unit makes it exit non-zero.
      run_service_program(systemctl_args("status"));
      return;
    case ServiceAction::Uninstall:
      uninstall_agent_service();
      return;
  }
}

}  // namespace zarn::commands
