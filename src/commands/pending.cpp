// Operator commands whose subsystems are not in this build yet. Each one ends with an error
// that names the command, so the dispatch, its exit status and the error report are already
// in place when the real command arrives.

#include <fmt/format.h>

#include "core/error/error.hpp"
#include "src/commands/commands.hpp"

namespace zarn::commands {
namespace {

[[noreturn]] void not_available(std::string_view command) {
  throw Error(fmt::format("zarn-agent {} is not available in this build yet", command));
}

}  // namespace

void run_enrollment_command(const config::Cli&, const EnrollmentCommand&) { not_available("enroll"); }

void install_agent_service(const config::Cli&, const std::optional<std::filesystem::path>&) {
  not_available("service install");
}

void start_agent_service() { not_available("service start"); }

void run_update_command(const UpdateCommand&) { not_available("update"); }

void run_service_command(ServiceAction, const config::Cli&, const std::optional<std::filesystem::path>&) {
  not_available("service");
}

boost::asio::awaitable<void> run_doctor(config::Cli, bool) {
  not_available("doctor");
  co_return;
}

boost::asio::awaitable<void> run_support_bundle_command(config::Cli, std::optional<std::filesystem::path>,
                                                        std::optional<std::filesystem::path>) {
  not_available("support-bundle");
  co_return;
}

}  // namespace zarn::commands
