// Running a session's tool calls in the runtime's container.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include "core/error/error.hpp"
#include "core/json/utf8.hpp"
#include "src/async/offload.hpp"
#include "src/async/process_run.hpp"
#include "src/config/error_report.hpp"
#include "src/config/logging.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "src/openclaw/tool_process_group.hpp"
#include "src/openclaw/workspace_tools.hpp"

namespace zarn::openclaw {
namespace {

// A tool that floods its output must not flood the agent's memory or the job's result.
constexpr std::size_t kToolStreamBytes = 1024 * 1024;
// The in-container kill is a short command; a podman that hangs on it must not hold the stop.
constexpr std::chrono::seconds kGroupKillLimit{30};

// `podman exec` of `program` (the program and its arguments) in the container's workspace;
// `with_input` passes the client's standard input on.
std::vector<std::string> exec_args(const std::string& container, std::vector<std::string> program, bool with_input) {
  std::vector<std::string> args{"exec"};
  if (with_input) args.push_back("-i");
  args.insert(args.end(), {"--workdir", "/workspace", container});
  args.insert(args.end(), std::make_move_iterator(program.begin()), std::make_move_iterator(program.end()));
  return args;
}

// A call that no command line can carry goes back to the model as a failed call it can do
// otherwise, not as the end of its job.
std::string unrunnable_call_output(std::string_view reason) {
  return render_openclaw_tool_output(false, "", fmt::format("the tool call was not run: {}", reason));
}

// Ends what is left of a stopped command inside the container: ending the local podman client
// does not end the command it started there. Best effort: the container may be gone already.
void kill_tool_group(const std::string& podman_path, const std::string& container, const std::string& group_file) {
  try {
    async::RunOptions options{.stdout_handling = async::DiscardOutput{},
                              .stderr_handling = async::DiscardOutput{},
                              .time_limit = kGroupKillLimit};
    const async::ProcessOutput output = async::run_blocking(
        {.program = podman_path, .args = exec_args(container, openclaw_group_kill_command(group_file), false)},
        std::move(options));
    if (!output.status.success()) {
      spdlog::warn(config::log_line("failed to stop OpenClaw tool command in its container",
                                    {{"container", container}, {"status", output.status.to_string()}}));
    }
  } catch (const std::exception& error) {
    spdlog::warn(config::log_line("failed to stop OpenClaw tool command in its container",
                                  {{"container", container}, {"error", config::format_error_detail(error)}}));
  }
}

}  // namespace

boost::asio::awaitable<OpenClawToolRun> OpenClawRuntimeSupervisor::execute_tool_call(const Uuid& runtime_id,
                                                                                    const std::string& container,
                                                                                    const models::ChatToolCall& call,
                                                                                    OpenClawStopWait stop) const {
  const std::string& tool = call.function.name;
  const nlohmann::json arguments = with_context(fmt::format("invalid tool arguments for {}", tool),
                                                [&] { return nlohmann::json::parse(call.function.arguments); });
  OpenClawToolCommand command = openclaw_tool_shell_command(tool, arguments);
  OpenClawToolRun run = co_await execute_shell_command(runtime_id, container, std::move(command), std::move(stop));
  co_return run;
}

boost::asio::awaitable<OpenClawToolRun> OpenClawRuntimeSupervisor::execute_shell_command(const Uuid& runtime_id,
                                                                                        const std::string& container,
                                                                                        OpenClawToolCommand command,
                                                                                        OpenClawStopWait stop) const {
  // The container's /tmp is its own tmpfs; the name only has to be unique among its commands.
  const std::string group_file = fmt::format("/tmp/.openclaw-tool-{}", Uuid::random_v4().to_simple_string());
  const bool with_input = command.input.has_value();
  std::vector<std::string> args =
      exec_args(container, openclaw_grouped_command(std::move(command.command), group_file), with_input);
  // No argument of a program can hold a NUL byte: the call is the model's to change.
  const bool carries_nul =
      std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg.find('\0') != std::string::npos; });
  if (carries_nul) co_return OpenClawToolRun{unrunnable_call_output("its command contains a NUL byte")};

  co_await mark_runtime(runtime_id, models::OpenClawRuntimeStatus::Running);
  async::Command exec{.program = config_.podman_path, .args = std::move(args)};
  async::RunOptions options{.stdin_data = std::move(command.input),
                            .stdout_handling = async::CaptureOutput{.max_bytes = kToolStreamBytes},
                            .stderr_handling = async::CaptureOutput{.max_bytes = kToolStreamBytes},
                            .stop = std::move(stop)};

  std::optional<async::ProcessOutput> output;
  std::exception_ptr failure;
  std::string failure_context;
  bool too_long = false;
  try {
    output = co_await async::run(std::move(exec), std::move(options));
  } catch (const std::system_error& error) {
    // run() throws std::system_error only when the program cannot be started: a command line that
    // the system refuses as too long is the call's own doing, anything else the host's.
    too_long = error.code() == std::errc::argument_list_too_long;
    if (!too_long) {
      failure = std::current_exception();
      failure_context = fmt::format("failed to spawn podman exec for {}", container);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
    failure_context = "failed to wait for OpenClaw tool process";
  }
  if (too_long) {
    co_await mark_runtime(runtime_id, models::OpenClawRuntimeStatus::Ready);
    co_return OpenClawToolRun{unrunnable_call_output(
        "its command is too long for the system's command line (Argument list too long); large content belongs "
        "in write_file or apply_patch")};
  }
  if (failure) {
    // An abandoned session passes its cancellation on as it is; run() has killed the client.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    throw Error::wrap(failure, std::move(failure_context));
  }

  if (output->stopped) {
    auto kill_group = [podman = config_.podman_path, container, group_file] {
      kill_tool_group(podman, container, group_file);
    };
    // Within the kill's own limit: a podman whose start never answers must not hold the stop.
    co_await async::offload_within(kGroupKillLimit, std::move(kill_group));
  }
  co_await mark_runtime(runtime_id, models::OpenClawRuntimeStatus::Ready);
  if (output->stopped) co_return OpenClawToolRun{OpenClawStopped{}};
  std::string rendered = render_openclaw_tool_output(output->status.success(),
                                                     json::utf8::to_valid_lossy(output->stdout_output.bytes),
                                                     json::utf8::to_valid_lossy(output->stderr_output.bytes));
  co_return OpenClawToolRun{std::move(rendered)};
}

}  // namespace zarn::openclaw
