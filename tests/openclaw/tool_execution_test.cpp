#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/async/time.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/fake_openclaw_host.hpp"
#include "tests/support/run_async.hpp"

namespace zarn::openclaw {
namespace {

namespace fs = std::filesystem;
using models::OpenClawRuntimeStatus;
using test_support::FakeOpenClawHost;
using test_support::run_async;

const Uuid kToolRuntime = *Uuid::parse("3c2b1a00-1111-4222-8333-444455556666");

models::ChatToolCall tool_call(std::string name, std::string arguments) {
  return {.id = "call-1", .function = {.name = std::move(name), .arguments = std::move(arguments)}};
}

// A stop wait that never stops.
OpenClawStopWait never_stop() {
  return []() -> boost::asio::awaitable<bool> { co_return false; };
}

struct ToolRig {
  FakeOpenClawHost host;
  std::shared_ptr<OpenClawRuntimeSupervisor> supervisor;
  OpenClawProvisionedRuntime runtime;

  ToolRig() {
    supervisor =
        OpenClawRuntimeSupervisor::from_config(host.cli(), test_support::test_runtime().executor(), host.tools());
    const models::OpenClawExecutionRequest request{.runtime_id = kToolRuntime, .user_id_hash = "hash"};
    runtime = run_async(supervisor->ensure_runtime(request, UtcTime::now()));
    host.clear_calls();
  }

  OpenClawToolRun call(const models::ChatToolCall& call, OpenClawStopWait stop = never_stop()) const {
    return run_async(supervisor->execute_tool_call(kToolRuntime, runtime.container, call, std::move(stop)));
  }
  std::string output(const models::ChatToolCall& call) const {
    const OpenClawToolRun run = this->call(call);
    EXPECT_TRUE(std::holds_alternative<std::string>(run));
    return std::holds_alternative<std::string>(run) ? std::get<std::string>(run) : std::string();
  }
  OpenClawRuntimeStatus status() const { return run_async(supervisor->inventory()).at(0).status; }
};

TEST(OpenClawToolExecution, FileToolsWorkInTheWorkspaceAndKeepContentLiteral) {
  ToolRig rig;
  const std::string content = "it's $HOME and `date`\n*";
  const nlohmann::json write_args = {{"path", "notes dir/a*b.txt"}, {"content", content}};
  EXPECT_TRUE(rig.output(tool_call("write_file", write_args.dump())).starts_with("status: success\n"));
  EXPECT_EQ(test_support::read_file(rig.runtime.workspace / "notes dir" / "a*b.txt"), content + "\n");

  const std::string read = rig.output(tool_call("read_file", R"({"path":"/workspace/notes dir/a*b.txt"})"));
  EXPECT_EQ(read, "status: success\nstdout:\n" + content + "\n\nstderr:\n");
  EXPECT_EQ(rig.status(), OpenClawRuntimeStatus::Ready);

  const auto exec = rig.host.calls_of("podman").front();
  ASSERT_GE(exec.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(exec.begin(), exec.begin() + 6),
            (std::vector<std::string>{"exec", "--workdir", "/workspace", rig.runtime.container, "/bin/sh", "-lc"}));
}

TEST(OpenClawToolExecution, FailingCommandIsOutputWithTheFailureStatus) {
  ToolRig rig;
  const std::string output =
      rig.output(tool_call("shell_command", R"({"command":"echo out; echo err >&2; exit 1"})"));
  EXPECT_EQ(output, "status: failure\nstdout:\nout\n\nstderr:\nerr");
}

TEST(OpenClawToolExecution, BadCallsAreErrorsAndRunNothing) {
  struct Case {
    models::ChatToolCall call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {tool_call("read_file", "{\"path\":"), "invalid tool arguments for read_file: "},
      {tool_call("delete_file", R"({"path":"a"})"), "unsupported OpenClaw tool 'delete_file'"},
      {tool_call("read_file", R"({"path":"../etc/passwd"})"), "OpenClaw file tools cannot traverse outside /workspace"},
  };
  ToolRig rig;
  for (const Case& c : cases) {
    const std::string error = test_support::error_text([&] { rig.call(c.call); });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  EXPECT_TRUE(rig.host.calls_of("podman").empty());
}

TEST(OpenClawToolExecution, UnstartablePodmanIsASpawnError) {
  ToolRig rig;
  fs::remove(rig.host.bin_dir() / "podman");
  const std::string error =
      test_support::error_text([&] { rig.call(tool_call("shell_command", R"({"command":"true"})")); });
  EXPECT_TRUE(error.starts_with("failed to spawn podman exec for " + rig.runtime.container + ": ")) << error;
}

TEST(OpenClawToolExecution, StopEndsTheCommandInsideTheContainerAndLeavesTheRuntimeReady) {
  ToolRig rig;
  const fs::path workspace = rig.runtime.workspace;
  std::optional<OpenClawRuntimeStatus> status_while_running;
  // Stops once the command and the process it left in the background are both up.
  OpenClawStopWait stop = [&]() -> boost::asio::awaitable<bool> {
    while (!fs::exists(workspace / "child")) co_await async::sleep_for(std::chrono::milliseconds(5));
    const auto inventory = co_await rig.supervisor->inventory();
    status_while_running = inventory.at(0).status;
    co_return true;
  };
  const OpenClawToolRun run =
      rig.call(tool_call("shell_command", R"({"command":"sleep 30 & echo $! > child.tmp; mv child.tmp child; wait"})"),
               std::move(stop));
  EXPECT_TRUE(std::holds_alternative<OpenClawToolStopped>(run));
  EXPECT_EQ(status_while_running, OpenClawRuntimeStatus::Running);
  EXPECT_EQ(rig.status(), OpenClawRuntimeStatus::Ready);

  // The second exec is the kill inside the container; the sleep it started must be gone.
  const auto podman = rig.host.calls_of("podman");
  ASSERT_EQ(podman.size(), 2u);
  EXPECT_NE(podman[1].back().find("kill -s KILL"), std::string::npos);
  const int child = std::stoi(test_support::read_file(workspace / "child"));
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::kill(child, 0) != 0 ||
            test_support::read_file("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zarn::openclaw
