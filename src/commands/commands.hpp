#pragma once
// src/commands: the operator commands chosen by the first argument (enroll/install, service,
// update, doctor, support-bundle): their hand-written argument parsers and records, and the
// command functions the process entry calls. Each parser reads only what follows the
// subcommand word and keeps the arguments it does not know for the agent option parser (for
// `update`, for the installer script).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/config/cli.hpp"
#include "src/config/option_parser.hpp"

namespace zarn::commands {

using config::ArgList;

struct EnrollmentCommand {
  std::optional<std::string> token;
  bool force = false;
  bool service = false;  // install the systemd user service afterwards
  bool start = false;    // start it afterwards
  std::optional<std::filesystem::path> agent_env_file;
  ArgList remaining;
};

struct UpdateCommand {
  std::string download_base_url;
  ArgList remaining;  // handed to the installer script
};

struct DoctorCommand {
  bool json = false;
  std::optional<std::filesystem::path> agent_env_file;
  ArgList remaining;
};

enum class ServiceAction { Install, Start, Stop, Restart, Status, Uninstall };

struct ServiceCommand {
  ServiceAction action;
  std::optional<std::filesystem::path> agent_env_file;
  ArgList remaining;
};

struct SupportBundleCommand {
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> agent_env_file;
  ArgList remaining;
};

// Parsers: `args` is the whole process argument list and `index` the subcommand's position.
// They throw `Error` for a flag left without its value.

// "--token"/"-t" <token> (or "--token=<token>"; trimmed, a blank one means none), "--force",
// "--[no-]service" ("--no-service" also clears start), "--[no-]start", "--agent-env-file".
// `service` and `start` start out on for install, off for enroll.
EnrollmentCommand parse_enrollment_command(const ArgList& args, std::size_t index, bool install);
// "--download-base-url"/"--agent-download-base-url" <url>, else ZARN_AGENT_DOWNLOAD_BASE_URL,
// else the download location built into the agent; the location is checked here
// (`checked_download_base_url`, update.hpp), before anything is printed or fetched.
UpdateCommand parse_update_command(const ArgList& args, std::size_t index);
// "--json", "--agent-env-file".
DoctorCommand parse_doctor_command(const ArgList& args, std::size_t index);
// The action word ("remove" is "uninstall"), then "--agent-env-file". No word, or one that is
// not UTF-8: "service requires one of: install, start, stop, restart, status, uninstall"; any
// other word: "unknown service command '{}'".
ServiceCommand parse_service_command(const ArgList& args, std::size_t index);
// "--output"/"-o" <path> (tilde-expanded), "--agent-env-file".
SupportBundleCommand parse_support_bundle_command(const ArgList& args, std::size_t index);

// Command functions. Each prints its own messages and throws `Error` on failure; the
// synchronous ones block while the programs they run (systemctl, curl, bash) work.

// Makes sure the installation id and the enrollment key exist, writes agent.env (the
// command's file, else the default one; ZARN_AGENT_ENV_FILE is not consulted) and prints a
// summary with the next steps. Contacts no control plane.
void run_enrollment_command(const config::Cli& cli, const EnrollmentCommand& command);
// Writes agent.env when there is none at the given or default path, then the unit file, then
// reloads systemd and enables the unit (service.hpp).
void install_agent_service(const config::Cli& cli, const std::optional<std::filesystem::path>& agent_env_file);
void start_agent_service();
// Fetches install.sh and install.sh.sig under the download location into a private temporary
// directory, verifies the script's Ed25519 signature under the update key (ZARN_UPDATE_PUBLIC_KEY
// of the environment, else of agent.env, else the build's), then runs it with bash and the
// installer arguments. Throws "installer script could not be verified: ..." and runs nothing
// when there is no key or the signature does not verify. The temporary files never outlive it.
void run_update_command(const UpdateCommand& command);
void run_service_command(ServiceAction action, const config::Cli& cli,
                         const std::optional<std::filesystem::path>& agent_env_file);
// Prints the doctor payload (doctor.hpp) as pretty JSON, or its summary.
boost::asio::awaitable<void> run_doctor(config::Cli cli, bool json);
// Writes the support bundle (support_bundle.hpp) to `output`, else beside the status file.
boost::asio::awaitable<void> run_support_bundle_command(config::Cli cli, std::optional<std::filesystem::path> output,
                                                        std::optional<std::filesystem::path> agent_env_file);

}  // namespace zarn::commands
