// Process entry of zarn-agent: builds the task runtime, installs logging, dispatches on the
// first argument (an operator command, the usage text, or the agent with its options) and
// turns the outcome into the exit status: 0 success, 1 error, 2 rejected options, 101 when
// the runtime cannot be built.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/async/runtime.hpp"
#include "src/commands/commands.hpp"
#include "src/config/agent_config.hpp"
#include "src/config/error_report.hpp"
#include "src/config/layering.hpp"
#include "src/config/logging.hpp"
#include "src/config/option_parser.hpp"
#include "src/supervisor/run_agent.hpp"

namespace {

using boost::asio::awaitable;
using zarn::config::ArgList;
using zarn::config::Cli;

constexpr std::string_view kUsage =
    "zarn-agent commands\n"
    "\n"
    "Usage:\n"
    "  zarn-agent install [agent options]\n"
    "  zarn-agent enroll [--service] [agent options]\n"
    "  zarn-agent install --token <token> [agent options]\n"
    "  zarn-agent start [agent options]\n"
    "  zarn-agent doctor [--json] [agent options]\n"
    "  zarn-agent support-bundle [--output path] [agent options]\n"
    "  zarn-agent update [--download-base-url URL] [install options]\n"
    "  zarn-agent service <install|start|stop|restart|status|uninstall>\n"
    "\n"
    "Common agent options still work, for example --api-base-url, --node-name,\n"
    "--wallet-address, --model-cache-root, --session-file, and --status-file.\n"
    "Use --token for managed/admin fleet enrollment; public community registration is tokenless.\n"
    "\n";

// Runs the operator command that args[1] names, to its end. False when args[1] is missing,
// not UTF-8 or no command word: the whole list is then agent options.
awaitable<bool> maybe_run_agent_command(const ArgList& args) {
  namespace commands = zarn::commands;
  namespace config = zarn::config;
  if (args.size() < 2 || !zarn::json::utf8::is_valid(args[1])) co_return false;
  const std::string_view word = args[1];

  if (word == "run" || word == "start") {
    Cli cli = config::parse_agent_config_for_subcommand(args, 1, std::nullopt);
    co_await zarn::supervisor::run_agent(std::move(cli));
  } else if (word == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  } else if (word == "doctor") {
    auto command = commands::parse_doctor_command(args, 1);
    Cli cli = config::parse_agent_config_from_args(args, std::move(command.remaining), command.agent_env_file, {"--doctor"});
    co_await commands::run_doctor(std::move(cli), command.json);
  } else if (word == "enroll" || word == "install") {
    const auto command = commands::parse_enrollment_command(args, 1, word == "install");
    const Cli cli = config::parse_agent_config_from_args(args, command.remaining, command.agent_env_file, {});
    commands::run_enrollment_command(cli, command);
    // Independent on purpose: `enroll --start` starts a service installed earlier.
    if (command.service) commands::install_agent_service(cli, command.agent_env_file);
    if (command.start) commands::start_agent_service();
  } else if (word == "update" || word == "upgrade") {
    commands::run_update_command(commands::parse_update_command(args, 1));
  } else if (word == "service") {
    auto command = commands::parse_service_command(args, 1);
    const Cli cli = config::parse_agent_config_from_args(args, std::move(command.remaining), command.agent_env_file, {});
    commands::run_service_command(command.action, cli, command.agent_env_file);
  } else if (word == "support-bundle" || word == "support") {
    auto command = commands::parse_support_bundle_command(args, 1);
    Cli cli = config::parse_agent_config_from_args(args, std::move(command.remaining), command.agent_env_file, {});
    co_await commands::run_support_bundle_command(std::move(cli), std::move(command.output),
                                                  std::move(command.agent_env_file));
  } else {
    co_return false;
  }
  co_return true;
}

awaitable<void> async_main(ArgList args) {
  zarn::config::init_tracing();
  const bool ran_command = co_await maybe_run_agent_command(args);
  if (ran_command) co_return;

  Cli cli = zarn::config::load_config_file_defaults_from_path(zarn::config::parse_cli(args), args, std::nullopt);
  if (cli.doctor) {
    co_await zarn::commands::run_doctor(std::move(cli), true);
  } else {
    co_await zarn::supervisor::run_agent(std::move(cli));
  }
}

// Prints what ended the command and gives the exit status.
int report(const std::exception_ptr& outcome) {
  if (!outcome) return 0;
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    if (const auto* exit = zarn::find_cause<zarn::config::CliExit>(e)) {
      std::fputs(exit->output().c_str(), exit->to_stdout() ? stdout : stderr);
      return exit->status();
    }
    // The error can carry a control plane's answer: it must not drive the operator's terminal.
    std::fputs(zarn::config::terminal_safe_text(zarn::config::format_error_report(e)).c_str(), stderr);
  } catch (...) {
    std::fputs("Error: unknown error\n", stderr);
  }
  return 1;
}

// The agent's own work is light (requests, JSON, timers, pipes; inference runs in child
// processes, blocking calls on the blocking pool), so one I/O thread serves a host of any size.
// A second one costs an idle node more than it gives: with several, every event wakes one
// thread to run it and another to go back to waiting, and each heartbeat hops between them.
zarn::async::RuntimeOptions agent_runtime_options() { return {.io_threads = 1, .blocking_threads = 8}; }

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (or any pipe whose reader went) must fail the write with EPIPE,
  // not end the agent at its next log line before it could drain its jobs.
  std::signal(SIGPIPE, SIG_IGN);
  ArgList args(argv, argv + argc);
  std::optional<zarn::async::Runtime> runtime;
  try {
    runtime.emplace(agent_runtime_options());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::exception_ptr outcome;
  try {
    runtime->block_on(async_main(std::move(args)));
  } catch (...) {
    outcome = std::current_exception();
  }
  // Tasks the command left behind end with the runtime, before the report is printed. A call
  // that never returns (on a mount that stopped answering) is left behind: the process then ends
  // without its static destructors, which that call's thread may still use.
  const bool ended_cleanly = runtime->end();
  std::fflush(stdout);
  const int status = report(outcome);
  if (ended_cleanly) return status;
  spdlog::shutdown();
  std::fflush(nullptr);
  std::_Exit(status);
}
