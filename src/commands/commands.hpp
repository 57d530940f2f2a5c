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

// "--token"/"-t" <token> (or "--token=<token>"), "--force", "--[no-]service", "--[no-]start",
// "--agent-env-file". `service` and `start` start out on for install, off for enroll.
EnrollmentCommand parse_enrollment_command(const ArgList& args, std::size_t index, bool install);
// "--download-base-url"/"--agent-download-base-url" <url>, else ZARN_AGENT_DOWNLOAD_BASE_URL,
// else the download location built into the agent.
UpdateCommand parse_update_command(const ArgList& args, std::size_t index);
// "--json", "--agent-env-file".
DoctorCommand parse_doctor_command(const ArgList& args, std::size_t index);
// The action word ("remove" is "uninstall"), then "--agent-env-file".
ServiceCommand parse_service_command(const ArgList& args, std::size_t index);
// "--output" <path> (tilde-expanded), "--agent-env-file".
SupportBundleCommand parse_support_bundle_command(const ArgList& args, std::size_t index);

// Command functions. Each prints its own messages and throws `Error` on failure.
void run_enrollment_command(const config::Cli& cli, const EnrollmentCommand& command);
void install_agent_service(const config::Cli& cli, const std::optional<std::filesystem::path>& agent_env_file);
void start_agent_service();
void run_update_command(const UpdateCommand& command);
void run_service_command(ServiceAction action, const config::Cli& cli,
                         const std::optional<std::filesystem::path>& agent_env_file);
boost::asio::awaitable<void> run_doctor(config::Cli cli, bool json);
boost::asio::awaitable<void> run_support_bundle_command(config::Cli cli, std::optional<std::filesystem::path> output,
                                                        std::optional<std::filesystem::path> agent_env_file);

}  // namespace zarn::commands
