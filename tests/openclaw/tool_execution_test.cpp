#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/async/time.hpp"
#include "src/openclaw/runtime_supervisor.hpp"
#include "src/openclaw/workspace_tools.hpp"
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
    runtime = std::get<OpenClawProvisionedRuntime>(run_async(supervisor->ensure_runtime(request, UtcTime::now())));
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
  EXPECT_EQ(test_support::read_file(rig.runtime.workspace / "notes dir" / "a*b.txt"), content);

  const nlohmann::json read_args = {{"path", "/workspace/notes dir/a*b.txt"}};
  const std::string read = rig.output(tool_call("read_file", read_args.dump()));
  EXPECT_EQ(read, "status: success\nstdout:\n" + content + "\n\nstderr:\n");
  EXPECT_EQ(rig.status(), OpenClawRuntimeStatus::Ready);

  // The content goes on standard input, the command as an argument of its own, unquoted.
  const auto execs = rig.host.calls_of("podman");
  ASSERT_EQ(execs.size(), 2u);
  const auto& write = execs[0];
  ASSERT_GE(write.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(write.begin(), write.begin() + 5),
            (std::vector<std::string>{"exec", "-i", "--workdir", "/workspace", rig.runtime.container}));
  EXPECT_EQ(write.back(), openclaw_tool_shell_command("write_file", write_args).command);
  EXPECT_EQ(write.back().find("$HOME"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(execs[1].begin(), execs[1].begin() + 4),
            (std::vector<std::string>{"exec", "--workdir", "/workspace", rig.runtime.container}));
  EXPECT_EQ(execs[1].back(), openclaw_tool_shell_command("read_file", read_args).command);
}

// Each call as the model could make it, run through podman exec in the container: what the
// model reads back, and what the workspace then holds.
TEST(OpenClawToolExecution, CallsDoWhatTheySayWhateverTheirArgumentsHold) {
  const std::string quotes(30000, '\'');
  std::string large(140000, 'x');
  for (std::size_t at = 0; at < large.size(); at += 97) large[at] = '\n';
  const std::string nul("a\0b", 3);
  struct Case {
    std::string name;
    std::string tool;
    nlohmann::json arguments;
    bool success;
    std::string output_part;                      // found in the output
    std::optional<std::string> file;              // this workspace file ...
    std::optional<std::string> bytes;             // ... then holds exactly these bytes
  };
  const std::vector<Case> cases = {
      {"a folder named like a find option is a folder", "list_files", {{"path", "-delete"}}, false,
       "No such file or directory", "keep.txt", "kept"},
      {"a real folder named like an option lists", "list_files", {{"path", "/workspace/-notes"}}, true,
       "stdout:\n./-notes\n./-notes/a.txt\n\nstderr:", std::nullopt, std::nullopt},
      {"a lone ! or ( is a folder too", "list_files", {{"path", "("}}, true, "stdout:\n./(\n\nstderr:",
       std::nullopt, std::nullopt},
      {"a missing folder fails", "list_files", {{"path", "missing"}}, false, "missing", std::nullopt, std::nullopt},
      {"a file named - is read, not standard input", "read_file", {{"path", "-"}}, true,
       "stdout:\nthe dash's bytes\n\nstderr:", std::nullopt, std::nullopt},
      {"a file named like head's option is read", "read_file", {{"path", "/workspace/-c"}}, true,
       "stdout:\nthe option's bytes\n\nstderr:", std::nullopt, std::nullopt},
      {"content with a final line feed", "write_file", {{"path", "a.txt"}, {"content", "abc\n"}}, true, "",
       "a.txt", "abc\n"},
      {"content without one", "write_file", {{"path", "b.txt"}, {"content", "x"}}, true, "", "b.txt", "x"},
      {"empty content", "write_file", {{"path", "c/d.txt"}, {"content", ""}}, true, "", "c/d.txt", ""},
      {"30,000 quotes written", "write_file", {{"path", "q.txt"}, {"content", quotes}}, true, "", "q.txt", quotes},
      {"30,000 quotes in a command", "shell_command", {{"command", "printf %s \"" + quotes + "\" > q2.txt"}}, true,
       "", "q2.txt", quotes},
      {"140,000 bytes written", "write_file", {{"path", "large.txt"}, {"content", large}}, true, "", "large.txt",
       large},
      {"a NUL byte in content is content", "write_file", {{"path", "nul.bin"}, {"content", nul}}, true, "",
       "nul.bin", nul},
      {"the command traps SIGINT as a plain shell does", "shell_command",
       {{"command", "trap 'echo trapped' INT; kill -INT $$; echo after"}}, true, "stdout:\ntrapped\nafter\n",
       std::nullopt, std::nullopt},
      {"a NUL byte in a command cannot run", "shell_command", {{"command", "echo " + nul}}, false,
       "contains a NUL byte", std::nullopt, std::nullopt},
      {"a NUL byte in a path cannot run", "read_file", {{"path", nul}}, false, "contains a NUL byte", std::nullopt,
       std::nullopt},
      {"a command over the system's argument limit cannot run", "shell_command", {{"command", ": " + large}},
       false, "too long", std::nullopt, std::nullopt},
  };
  ToolRig rig;
  test_support::write_file(rig.runtime.workspace / "keep.txt", "kept");
  test_support::write_file(rig.runtime.workspace / "-", "the dash's bytes\n");
  test_support::write_file(rig.runtime.workspace / "-c", "the option's bytes\n");
  test_support::write_file(rig.runtime.workspace / "-notes" / "a.txt", "");
  fs::create_directory(rig.runtime.workspace / "(");
  for (const Case& c : cases) {
    const std::string output = rig.output(tool_call(c.tool, c.arguments.dump()));
    EXPECT_EQ(openclaw_tool_output_status(output), c.success ? "complete" : "error") << c.name << "\n" << output;
    EXPECT_NE(output.find(c.output_part), std::string::npos) << c.name << "\n" << output;
    if (c.file) {
      EXPECT_TRUE(fs::exists(rig.runtime.workspace / *c.file)) << c.name;
      if (fs::exists(rig.runtime.workspace / *c.file)) {
        EXPECT_TRUE(test_support::read_file(rig.runtime.workspace / *c.file) == *c.bytes) << c.name;
      }
    }
  }
  EXPECT_EQ(rig.status(), OpenClawRuntimeStatus::Ready);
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

// Each process of a container as "pid command line", with " (zombie)" for one that ended and
// waits for its reaper.
std::vector<std::string> process_lines(const std::vector<test_support::FakeContainerProcess>& processes) {
  std::vector<std::string> lines;
  for (const auto& process : processes) {
    lines.push_back(fmt::format("{} {}{}", process.pid, process.command_line, process.state == 'Z' ? " (zombie)" : ""));
  }
  return lines;
}

// The processes of a container at rest: its first process and the command that one runs, once
// that command has replaced the forked copy of the first process. None without namespaces.
std::optional<std::vector<test_support::FakeContainerProcess>> settled_container_processes(
    const test_support::FakeOpenClawHost& host, std::string_view container) {
  std::optional<std::vector<test_support::FakeContainerProcess>> processes;
  for (int i = 0; i < 500; ++i) {
    processes = host.container_processes(container);
    if (!processes || (processes->size() == 2 && processes->at(0).command_line != processes->at(1).command_line)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return processes;
}

// A stop ends every process the command started in the container, those that left its process
// group included (a `setsid` daemon that ignores SIGTERM), and leaves none of them a zombie: the
// container's first process reaps what its killed parents leave behind.
TEST(OpenClawToolExecution, StopEndsEveryProcessOfTheCommandAndLeavesNoZombie) {
  using namespace std::chrono_literals;
  ToolRig rig;
  const auto idle = settled_container_processes(rig.host, rig.runtime.container);
  if (!idle) GTEST_SKIP() << "the podman stand-in cannot give its containers namespaces on this machine";
  const fs::path workspace = rig.runtime.workspace;
  std::optional<OpenClawRuntimeStatus> status_while_running;
  // Stops once the command and the processes it left in the background are all up.
  OpenClawStopWait stop = [&]() -> boost::asio::awaitable<bool> {
    while (!fs::exists(workspace / "started")) co_await async::sleep_for(5ms);
    const auto inventory = co_await rig.supervisor->inventory();
    status_while_running = inventory.at(0).status;
    co_return true;
  };
  const nlohmann::json command = {
      {"command",
       "setsid sh -c 'trap \"\" TERM; echo > daemon; exec sleep 60' & sleep 60 & ( sleep 60 & wait ) & "
       "until [ -e daemon ]; do sleep 0.01; done; : > started; wait"}};
  const OpenClawToolRun run = rig.call(tool_call("shell_command", command.dump()), std::move(stop));
  EXPECT_TRUE(std::holds_alternative<OpenClawStopped>(run));
  EXPECT_EQ(status_while_running, OpenClawRuntimeStatus::Running);
  EXPECT_EQ(rig.status(), OpenClawRuntimeStatus::Ready);

  // The second exec is the kill inside the container, for the command's group file.
  const auto podman = rig.host.calls_of("podman");
  ASSERT_EQ(podman.size(), 2u);
  ASSERT_GE(podman[1].size(), 3u);
  EXPECT_NE(podman[1][podman[1].size() - 3].find("kill -s KILL"), std::string::npos);
  EXPECT_EQ(podman[1].back(), podman[0][podman[0].size() - 2]);

  // SIGKILL and the reaping take their moment; nothing may be left after it.
  std::vector<std::string> left;
  for (int i = 0; i < 500; ++i) {
    left = process_lines(rig.host.container_processes(rig.runtime.container).value_or(std::vector<test_support::FakeContainerProcess>{}));
    if (left == process_lines(*idle)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, process_lines(*idle));
}

// Nothing a tool command sends to the processes of its container stops the container: its first
// process takes no signal from inside and reaps, so the runtime and the session's files stay
// usable. Under podman's --init each of these would reach the idling command through the init,
// and the init stops the container when that command ends.
TEST(OpenClawToolExecution, SignalsFromAToolCommandLeaveTheContainerUsable) {
  const std::vector<std::string> commands = {
      "kill 1",
      "kill -HUP 1",
      "kill -TERM -1",
      "kill -9 -1",
      // killall sleep, which images without psmisc lack
      "for p in /proc/[0-9]*; do read -r name < \"$p/comm\" && [ \"$name\" = sleep ] && kill \"${p#/proc/}\"; "
      "done; true",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ToolRig rig;
    // Without namespaces of its own the stand-in container is the host itself, whose processes a
    // signal to -1 would reach.
    if (!settled_container_processes(rig.host, rig.runtime.container)) {
      GTEST_SKIP() << "the podman stand-in cannot give its containers namespaces on this machine";
    }
    test_support::write_file(rig.runtime.workspace / "kept.txt", "kept\n");
    rig.call(tool_call("shell_command", nlohmann::json{{"command", command}}.dump()));
    EXPECT_EQ(rig.output(tool_call("read_file", R"({"path":"kept.txt"})")),
              "status: success\nstdout:\nkept\n\nstderr:\n");
    EXPECT_EQ(rig.status(), OpenClawRuntimeStatus::Ready);
  }
}

}  // namespace
}  // namespace zarn::openclaw
